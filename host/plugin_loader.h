// plugin_loader: loads plug-ins the way the engine does, through their one
// export get_plugin_api, and calls setup with get_engine_api. What it sees of
// each entry table is kept for the Host table, so tests can check a plug-in's
// entry as well as its modules.
#pragma once

#include <string>
#include <vector>

#include "platform/engine/plugin_api.h"

namespace plugin_host {

struct PluginRecord {
	std::string path;
	void *library = nullptr;
	engine::PluginEntryTable *table = nullptr;
	std::string name;
	/// Indices of the entry table's filled slots.
	std::vector<int> slots;
	/// get_plugin_api(0) gave the same table twice.
	bool same_table = false;
	/// get_plugin_api gave null for every id from 1 to 31.
	bool other_ids_null = false;
};

/// The loaded plug-ins, in load order.
extern std::vector<PluginRecord> plugins;

/// Opens the plug-in at path, asks it for its entry table and calls its
/// setup. A plug-in that cannot be opened or gives no entry table is a
/// failure of the run, is closed again and gives false.
bool load_plugin(const std::string &path);

/// Calls each plug-in's shutdown and closes it, last loaded first. Libraries
/// the plug-ins brought in that hold thread-local storage stay loaded until
/// the process ends.
void unload_plugins();

} // namespace plugin_host
