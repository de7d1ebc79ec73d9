// The backend plug-in's face towards the engine: get_plugin_api and the
// setup, shutdown and get_name entries. Setup takes the engine services and
// registers the four Lua modules; nothing else starts before a script calls
// Backend.create. Shutdown ends a pair the scripts left alive, so no Steam
// callback stays registered into an unloaded library.
#include "platform/plugin_foundation/plugin_entry.h"
#include "larkspur_plugin/lua_backend.h"
#include "larkspur_plugin/plugin_state.h"
#include "platform/engine/plugin_api.h"

namespace {

engine::PluginEntryTable entry_table;

void setup(engine::GetEngineApiFunction get_engine_api) {
	larkspur_plugin::PluginState &state = larkspur_plugin::plugin_state();
	state.init(get_engine_api);
	const engine::EngineLuaApi &lua = *state.lua;
	larkspur_lua::register_backend_module(lua);
	larkspur_lua::register_backend_item_module(lua);
	larkspur_lua::register_backend_stats_module(lua);
	larkspur_lua::register_backend_session_module(lua);
}

void shutdown() {
	if (larkspur_lua::backend() || larkspur_lua::session()) {
		larkspur_lua::log_warning("Backend still alive at shutdown, destroying it");
		try {
			larkspur_lua::destroy_backend();
		} catch (...) {
			larkspur_lua::log_error("Destroying the backend at shutdown failed");
		}
	}
	larkspur_plugin::plugin_state().shutdown();
}

const char *get_name() { return "larkspur"; }

} // namespace

/// Id 0 gives the entry table (the same table on every call, its three slots
/// filled again); any other id gives null.
extern "C" __attribute__((visibility("default"))) engine::PluginEntryTable *get_plugin_api(unsigned api_id) {
	return plugin_foundation::answer_get_plugin_api(api_id, entry_table, setup, shutdown, get_name);
}
