// The rule plug-in's face towards the engine: get_plugin_api and the setup,
// shutdown and get_name entries. Setup takes the engine services, registers
// CriteriaMatcher and allocates the query buffers; shutdown gives them back.
#include "platform/plugin_foundation/plugin_entry.h"
#include "criteria_matcher_plugin/lua_criteria_matcher.h"
#include "criteria_matcher_plugin/plugin_state.h"
#include "platform/engine/plugin_api.h"

namespace {

engine::PluginEntryTable entry_table;

void setup(engine::GetEngineApiFunction get_engine_api) {
	criteria_matcher::take_engine_services(get_engine_api);
	if (engine::EngineLuaApi *lua = plugin_foundation::api_registry().lua)
		criteria_matcher::register_lua_criteria_matcher(*lua);
	criteria_matcher::allocate_item_buffers();
}

void shutdown() { criteria_matcher::release_engine_services(); }

const char *get_name() { return "criteria matcher"; }

} // namespace

/// Id 0 gives the entry table (the same table on every call); any other id
/// gives null.
extern "C" __attribute__((visibility("default"))) engine::PluginEntryTable *get_plugin_api(unsigned api_id) {
	return plugin_foundation::answer_get_plugin_api(api_id, entry_table, setup, shutdown, get_name);
}
