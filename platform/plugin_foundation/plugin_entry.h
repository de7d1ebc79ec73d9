// A plug-in's answer to get_plugin_api, the one export the engine calls: the
// same rule for every plug-in of the project, so each plug-in's export only
// names its own table and entries.
#pragma once

#include "platform/engine/plugin_api.h"

namespace plugin_foundation {

/// For id 0 fills the three entry slots of the plug-in's own table (again on
/// every call) and returns that table, so each call gives the same one; any
/// other id gives null. The table stays the plug-in's and must live as long
/// as the library is loaded.
inline engine::PluginEntryTable *answer_get_plugin_api(unsigned api_id, engine::PluginEntryTable &table,
                                                       void (*setup)(engine::GetEngineApiFunction get_engine_api),
                                                       void (*shutdown)(), const char *(*get_name)()) {
	if (api_id != 0)
		return nullptr;
	table.setup = setup;
	table.shutdown = shutdown;
	table.get_name = get_name;
	return &table;
}

} // namespace plugin_foundation
