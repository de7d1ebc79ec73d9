// api_lookup: get_engine_api as both engine stand-ins answer it, plugin_host
// and the test engine: each API table under its id, and null for an id the
// engine does not offer or one a test withholds to show how a plug-in copes
// without it.
#pragma once

#include <set>

#include "platform/engine/plugin_api.h"

namespace engine_standin {

/// The tables a stand-in offers; they stay the stand-in's.
struct EngineApis {
	engine::EngineLuaApi *lua;
	engine::EngineAllocatorApi *allocator;
	engine::EngineLoggingApi *logging;
	engine::EngineProfilerApi *profiler;
	engine::EngineFormatApi *format;
};

/// The table of apis under id; null for an unknown id and for one in
/// withheld. Nothing fails.
void *lookup_engine_api(const EngineApis &apis, const std::set<unsigned> &withheld, unsigned id);

} // namespace engine_standin
