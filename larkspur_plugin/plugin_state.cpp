/*
 * Keeps the engine services between setup and shutdown: init fetches each by its API id, the log
 * helpers send lines through them, and shutdown gives the allocator back and empties the record.
 * Before init and after shutdown the logging pointer is null, so log lines are dropped. A later
 * init can fill the same instance again.
 */
#include "larkspur_plugin/plugin_state.h"

#include "platform/plugin_foundation/assert.h"

namespace larkspur_plugin {

const char *const LOG_SYSTEM_PLUGIN = "Larkspur Plugin";
const char *const LOG_SYSTEM_LIBRARY = "Larkspur";
const char *const ALLOCATOR_NAME = "Larkspur Backend";

PluginState &plugin_state() {
	static PluginState state = {};
	return state;
}

void PluginState::init(engine::GetEngineApiFunction get_engine_api) {
	lua = static_cast<engine::EngineLuaApi *>(get_engine_api(engine::ENGINE_LUA_API_ID));
	allocator_api = static_cast<engine::EngineAllocatorApi *>(get_engine_api(engine::ENGINE_ALLOCATOR_API_ID));
	// Needs allocator_api from the line above, and must precede the PluginAllocator below, which
	// copies the handle.
	allocator_handle = allocator_api->make_allocator(ALLOCATOR_NAME);
	logging = static_cast<engine::EngineLoggingApi *>(get_engine_api(engine::ENGINE_LOGGING_API_ID));
	profiler = static_cast<engine::EngineProfilerApi *>(get_engine_api(engine::ENGINE_PROFILER_API_ID));
	verbose = false;
	allocator = PluginAllocator(allocator_api, allocator_handle);
	auto *format = static_cast<engine::EngineFormatApi *>(get_engine_api(engine::ENGINE_FORMAT_API_ID));
	plugin_foundation::set_assert_apis(format, logging);
}

void PluginState::shutdown() {
	// A second shutdown finds both fields null and destroys nothing twice.
	if (allocator_api && allocator_handle)
		allocator_api->destroy_allocator(allocator_handle);
	// Comes last, as it wipes the API and handle used above.
	clear();
}

void PluginState::clear() {
	lua = nullptr;
	verbose = false;
	logging = nullptr;
	profiler = nullptr;
	allocator_api = nullptr;
	allocator_handle = nullptr;
	allocator = PluginAllocator();
}

void PluginState::log_info(const char *system, const char *text) const {
	if (verbose && logging)
		logging->info(system, text);
}

void PluginState::log_warning(const char *system, const char *text) const {
	if (logging)
		logging->warning(system, text);
}

void PluginState::log_error(const char *system, const char *text) const {
	if (logging)
		logging->error(system, text);
}

} // namespace larkspur_plugin
