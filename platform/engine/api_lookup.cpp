// api_lookup: the engine's API ids mapped to a stand-in's tables.
#include "platform/engine/api_lookup.h"

namespace engine_standin {

void *lookup_engine_api(const EngineApis &apis, const std::set<unsigned> &withheld, unsigned id) {
	if (withheld.count(id))
		return nullptr;
	switch (id) {
	case engine::ENGINE_LUA_API_ID:
		return apis.lua;
	case engine::ENGINE_ALLOCATOR_API_ID:
		return apis.allocator;
	case engine::ENGINE_LOGGING_API_ID:
		return apis.logging;
	case engine::ENGINE_PROFILER_API_ID:
		return apis.profiler;
	case engine::ENGINE_FORMAT_API_ID:
		return apis.format;
	default:
		return nullptr;
	}
}

} // namespace engine_standin
