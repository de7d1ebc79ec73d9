// host_table: one short Lua function per Host entry, reading the host's own
// records; none of them changes what a plug-in sees. A new helper table for
// scripts goes in a file of its own with its luaL_Reg list and is added from
// main through register_host_subtable.
#include "host/host_table.h"

#include <stdint.h>
#include <string.h>

#include <string>

#include "host/allocator_tracking.h"
#include "host/engine_apis.h"
#include "host/plugin_loader.h"
#include "host/run_failures.h"

namespace plugin_host {

namespace {

// Expects the table to fill on top of the stack. The pushed number sits above it, so the table is
// at -2, and lua_setfield pops the number, leaving the stack as it was.
void set_number(lua_State *L, const char *name, double value) {
	lua_pushnumber(L, value);
	lua_setfield(L, -2, name);
}

int host_logs(lua_State *L) {
	// Builds a fresh copy on every call, so a script may keep or change the result without
	// touching the recorded log, and a table taken before clear_logs stays filled.
	lua_createtable(L, int(engine_state.logs.size()), 0);
	int i = 1;
	for (const LogLine &line : engine_state.logs) {
		lua_createtable(L, 0, 3);
		lua_pushstring(L, line.level.c_str());
		lua_setfield(L, -2, "level");
		lua_pushstring(L, line.system.c_str());
		lua_setfield(L, -2, "system");
		lua_pushstring(L, line.text.c_str());
		lua_setfield(L, -2, "text");
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

// Lets a script check one step at a time: after this, logs and has_log see only lines recorded
// later.
int host_clear_logs(lua_State *) {
	engine_state.logs.clear();
	return 0;
}

// All three strings must match in full; part of a text does not count. The arguments are checked
// before any std::string is built, because a Lua error leaves the function at once.
int host_has_log(lua_State *L) {
	const char *level = luaL_checkstring(L, 1);
	const char *system = luaL_checkstring(L, 2);
	size_t length = 0;
	const char *text = luaL_checklstring(L, 3, &length);
	bool found = false;
	for (const LogLine &line : engine_state.logs)
		if (line.level == level && line.system == system && line.text == std::string(text, length))
			found = true;
	lua_pushboolean(L, found);
	return 1;
}

// The live allocators of one name, summed; nil when there is none.
int host_allocator_stats(lua_State *L) {
	const char *name = luaL_checkstring(L, 1);
	uint64_t live_blocks = 0, live_bytes = 0, allocations = 0, count = 0;
	tracking_allocator::AllocatorRecord a;
	for (size_t i = 0; tracking_allocator::read_allocator(allocator_tracking, i, &a); ++i) {
		if (!a.alive || strcmp(a.name, name) != 0)
			continue;
		live_blocks += a.live_blocks;
		live_bytes += a.live_bytes;
		allocations += a.allocations;
		count++;
	}
	if (count == 0) {
		lua_pushnil(L);
		return 1;
	}
	lua_createtable(L, 0, 4);
	set_number(L, "live_blocks", double(live_blocks));
	set_number(L, "live_bytes", double(live_bytes));
	set_number(L, "allocations", double(allocations));
	set_number(L, "allocators", double(count));
	return 1;
}

// Each live allocator on its own, in creation order, so two of one name can
// be told apart. Each record is read under the tracker's lock and pushed once
// the lock is let go, by index: a push may run a finalizer that allocates or
// makes an allocator. plugin_host keeps every allocator's record, and with it
// its name, to the end of the run.
int host_allocators(lua_State *L) {
	lua_newtable(L);
	int n = 1;
	tracking_allocator::AllocatorRecord a;
	for (size_t i = 0; tracking_allocator::read_allocator(allocator_tracking, i, &a); ++i) {
		if (!a.alive)
			continue;
		lua_createtable(L, 0, 5);
		lua_pushstring(L, a.name);
		lua_setfield(L, -2, "name");
		set_number(L, "live_blocks", double(a.live_blocks));
		set_number(L, "live_bytes", double(a.live_bytes));
		set_number(L, "allocations", double(a.allocations));
		set_number(L, "frees", double(a.frees));
		lua_rawseti(L, -2, n++);
	}
	return 1;
}

// begun equals ended plus depth, as an end without an open scope changes none of them: three
// begins and two ends give 3, 2 and 1.
int host_profiler_stats(lua_State *L) {
	lua_createtable(L, 0, 3);
	set_number(L, "begun", double(engine_state.scopes_begun));
	set_number(L, "ended", double(engine_state.scopes_ended));
	set_number(L, "depth", double(engine_state.scope_depth));
	return 1;
}

int host_module_functions(lua_State *L) {
	const char *module = luaL_checkstring(L, 1);
	lua_newtable(L);
	auto it = engine_state.module_functions.find(module);
	// A module without registered functions gives the empty table already on the stack, not nil,
	// so a script can take its length without a check.
	if (it == engine_state.module_functions.end())
		return 1;
	int i = 1;
	// The names come from a std::set: sorted, and once each even if a function was registered
	// again. Numbers set on a module are not recorded here.
	for (const std::string &name : it->second) {
		lua_pushstring(L, name.c_str());
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

int host_plugins(lua_State *L) {
	lua_createtable(L, int(plugins.size()), 0);
	int i = 1;
	for (const PluginRecord &p : plugins) {
		lua_createtable(L, 0, 5);
		lua_pushstring(L, p.path.c_str());
		lua_setfield(L, -2, "path");
		lua_pushstring(L, p.name.c_str());
		lua_setfield(L, -2, "name");
		lua_createtable(L, int(p.slots.size()), 0);
		// Only the position in the Lua list is shifted to start at 1; the slot numbers themselves
		// are passed on as recorded.
		for (size_t s = 0; s < p.slots.size(); ++s) {
			lua_pushinteger(L, p.slots[s]);
			lua_rawseti(L, -2, int(s + 1));
		}
		lua_setfield(L, -2, "slots");
		lua_pushboolean(L, p.same_table);
		lua_setfield(L, -2, "same_table");
		lua_pushboolean(L, p.other_ids_null);
		lua_setfield(L, -2, "other_ids_null");
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

} // namespace

void register_host_table(lua_State *L) {
	static const luaL_Reg functions[] = {
	    {"logs", host_logs},
	    {"clear_logs", host_clear_logs},
	    {"has_log", host_has_log},
	    {"allocator_stats", host_allocator_stats},
	    {"allocators", host_allocators},
	    {"profiler_stats", host_profiler_stats},
	    {"module_functions", host_module_functions},
	    {"plugins", host_plugins},
	    {nullptr, nullptr},
	};
	// Given a name, Lua 5.1's luaL_register creates the global table, enters it in package.loaded
	// and leaves it on the stack, hence the pop.
	luaL_register(L, "Host", functions);
	lua_pop(L, 1);
}

// Every way out leaves the stack as it was found, and both refusals return before Host is changed.
bool register_host_subtable(lua_State *L, const char *name, const luaL_Reg *functions) {
	lua_getglobal(L, "Host");
	if (!lua_istable(L, -1)) {
		lua_pop(L, 1);
		fail("Host.%s registered before the Host table", name);
		return false;
	}
	// Any value other than nil counts as taken, so a subtable cannot replace one of Host's own
	// functions, such as logs, either.
	lua_getfield(L, -1, name);
	bool taken = !lua_isnil(L, -1);
	lua_pop(L, 1);
	if (taken) {
		lua_pop(L, 1);
		fail("Host.%s is registered twice", name);
		return false;
	}
	lua_newtable(L);
	// With a null name luaL_register adds the functions to the table on top of the stack and
	// creates no global.
	luaL_register(L, nullptr, functions);
	lua_setfield(L, -2, name);
	lua_pop(L, 1);
	return true;
}

} // namespace plugin_host
