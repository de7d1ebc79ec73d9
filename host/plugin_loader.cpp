// plugin_loader: dlopen, get_plugin_api, setup; at the end shutdown and
// dlclose in reverse order. Plug-ins are opened RTLD_LOCAL so two of them
// never bind each other's symbols, only the host's exported Lua. Libraries
// they brought in that hold thread-local storage stay loaded (library_pins.h).
#include "host/plugin_loader.h"

#include <dlfcn.h>

#include "host/engine_apis.h"
#include "host/library_pins.h"
#include "host/run_failures.h"

namespace plugin_host {

std::vector<PluginRecord> plugins;

bool load_plugin(const std::string &path) {
	PluginRecord p;
	p.path = path;
	// A bare file name would send dlopen searching the library path.
	std::string file = path.find('/') == std::string::npos ? "./" + path : path;
	p.library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!p.library) {
		fail("cannot load plug-in %s: %s", path.c_str(), dlerror());
		return false;
	}
	auto get_plugin_api = reinterpret_cast<engine::GetPluginApiFunction>(dlsym(p.library, "get_plugin_api"));
	if (!get_plugin_api) {
		fail("plug-in %s exports no get_plugin_api", path.c_str());
		dlclose(p.library);
		return false;
	}
	p.other_ids_null = true;
	for (unsigned id = 1; id < 32; ++id)
		if (get_plugin_api(id))
			p.other_ids_null = false;
	p.table = get_plugin_api(0);
	if (!p.table) {
		fail("plug-in %s returned no entry table for id 0", path.c_str());
		dlclose(p.library);
		return false;
	}
	p.same_table = get_plugin_api(0) == p.table;
	void **slots = reinterpret_cast<void **>(p.table);
	for (unsigned s = 0; s < engine::PLUGIN_ENTRY_TABLE_SLOTS; ++s)
		if (slots[s])
			p.slots.push_back(int(s));
	if (p.table->get_name) {
		const char *name = p.table->get_name();
		p.name = name ? name : "";
	}
	if (p.table->setup)
		p.table->setup(get_engine_api);
	plugins.push_back(p);
	return true;
}

void unload_plugins() {
	std::vector<void *> unloadable;
	for (const PluginRecord &p : plugins)
		unloadable.push_back(p.library);
	keep_thread_local_libraries(unloadable);
	for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
		if (it->table->shutdown)
			it->table->shutdown();
		dlclose(it->library);
	}
	plugins.clear();
}

} // namespace plugin_host
