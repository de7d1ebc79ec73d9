// plugin_host: the stand-in for the game engine. It loads plug-ins through
// get_plugin_api, hands them the engine APIs of platform/engine/plugin_api.h,
// runs one Lua 5.1 script against the modules they register, then shuts them
// down. It is deliberately strict: every engine allocation is tracked, and a
// leak, a double free, a foreign or misaligned block, an unbalanced profiler
// scope or a script error makes the run fail with a "plugin_host: " line.
//
// This file is the command line and the run's order; the engine APIs, the
// allocator tracking, the script's Host table and the plug-in loader each
// live in a file of their own.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" {
#include <lualib.h>
}

#include "host/allocator_tracking.h"
#include "host/engine_apis.h"
#include "host/host_steam.h"
#include "host/host_table.h"
#include "host/plugin_loader.h"
#include "host/run_failures.h"

using namespace plugin_host;

namespace {

int traceback(lua_State *L) {
	const char *message = lua_tostring(L, 1);
	lua_getglobal(L, "debug");
	lua_getfield(L, -1, "traceback");
	lua_pushstring(L, message ? message : "(error object is not a string)");
	lua_pushinteger(L, 2);
	lua_call(L, 2, 1);
	return 1;
}

bool run_script(lua_State *L, const char *path, int argc, char **argv) {
	lua_createtable(L, argc, 1);
	lua_pushstring(L, path);
	lua_rawseti(L, -2, 0);
	for (int i = 0; i < argc; ++i) {
		lua_pushstring(L, argv[i]);
		lua_rawseti(L, -2, i + 1);
	}
	lua_setglobal(L, "arg");
	lua_pushcfunction(L, traceback);
	if (luaL_loadfile(L, path) != 0) {
		fail("cannot load script: %s", lua_tostring(L, -1));
		lua_pop(L, 2);
		return false;
	}
	if (lua_pcall(L, 0, 0, -2) != 0) {
		fail("script error: %s", lua_tostring(L, -1));
		lua_pop(L, 2);
		return false;
	}
	lua_pop(L, 1);
	return true;
}

int usage() {
	fprintf(stderr, "usage: plugin_host [--plugin PATH]... [--withhold ID[,ID...]] [--quiet] script.lua [args...]\n");
	return 2;
}

} // namespace

int main(int argc, char **argv) {
	std::vector<std::string> plugin_paths;
	int i = 1;
	for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
		std::string option = argv[i];
		if (option == "--quiet") {
			engine_state.quiet = true;
		} else if (option == "--plugin" && i + 1 < argc) {
			plugin_paths.push_back(argv[++i]);
		} else if (option == "--withhold" && i + 1 < argc) {
			for (char *item = strtok(argv[++i], ","); item; item = strtok(nullptr, ","))
				engine_state.withheld.insert(unsigned(strtoul(item, nullptr, 10)));
		} else {
			return usage();
		}
	}
	if (i >= argc)
		return usage();
	const char *script = argv[i++];
	setvbuf(stdout, nullptr, _IOLBF, 0);

	engine_state.L = luaL_newstate();
	luaL_openlibs(engine_state.L);
	register_host_table(engine_state.L);
	// Helper tables under Host (Host.<name>) are registered here, each from a
	// file of its own through register_host_subtable.
	register_host_steam(engine_state.L);

	bool ok = true;
	for (const std::string &path : plugin_paths)
		ok = load_plugin(path) && ok;
	if (ok)
		ok = run_script(engine_state.L, script, argc - i, argv + i);

	// Finalizers run while the plug-ins are still loaded, as in the engine,
	// whose Lua state goes before its plug-ins.
	lua_close(engine_state.L);
	engine_state.L = nullptr;
	unload_plugins();

	if (engine_state.scope_depth != 0)
		fail("profiler scopes unbalanced: %llu left open", (unsigned long long)engine_state.scope_depth);
	close_allocator_tracking();
	if (failure_count() != 0) {
		fprintf(stderr, "plugin_host: FAILED with %zu problem(s)\n", failure_count());
		return 1;
	}
	return 0;
}
