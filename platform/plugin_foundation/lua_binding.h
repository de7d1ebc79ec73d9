// Lua binding helpers shared by both plug-ins: a module's registration
// table, so its function order reads at a glance, and small readers and
// builders of tables. The registration goes through the engine's Lua API
// (engine API 1). Every stack helper takes its stack functions as its first
// argument `lua`: the engine's table, for the backend plug-in, which reaches
// Lua only through it, or LinkedLua (linked_lua.h), for the rule plug-in,
// which calls the Lua 5.1 library it links. None of them raises a Lua error;
// each leaves the stack as it found it unless it says it pushes.
#pragma once

#include <stddef.h>

#include "platform/engine/plugin_api.h"

namespace plugin_foundation {

/// One Lua function of a module, as a registration table lists it.
struct LuaFunctionEntry {
	const char *name;
	lua_CFunction function;
};

/// Adds each function of the table to module through add_module_function, in
/// table order. The engine copies the names.
inline void register_lua_functions(const engine::EngineLuaApi &lua, const char *module,
                                   const LuaFunctionEntry *functions, size_t count) {
	for (size_t i = 0; i < count; ++i)
		lua.add_module_function(module, functions[i].name, functions[i].function);
}

template <size_t N>
void register_lua_functions(const engine::EngineLuaApi &lua, const char *module,
                            const LuaFunctionEntry (&functions)[N]) {
	register_lua_functions(lua, module, functions, N);
}

/// The stack slot index as an absolute one, so it stays valid while a
/// helper pushes; pseudo-indices are returned unchanged.
template <typename Lua> int absolute_index(const Lua &lua, lua_State *L, int index) {
	return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua.lua_gettop(L) + 1 + index;
}

template <typename Lua> bool is_table(const Lua &lua, lua_State *L, int index) {
	return lua.lua_type(L, index) == LUA_TTABLE;
}

/// A string, or a number converted in place to its text (Lua 5.1's 14
/// significant digits); null for any other value. Converting can run the
/// garbage collector, so read every argument before trusting a pointer
/// that a finaliser could free.
template <typename Lua> const char *text_value(const Lua &lua, lua_State *L, int index) {
	int type = lua.lua_type(L, index);
	if (type != LUA_TSTRING && type != LUA_TNUMBER)
		return nullptr;
	return lua.lua_tolstring(L, index, nullptr);
}

/// Pushes t[i] of the table at table without metamethods and returns the
/// pushed value's type.
template <typename Lua> int push_raw_index(const Lua &lua, lua_State *L, int table, int i) {
	lua.lua_rawgeti(L, table, i);
	return lua.lua_type(L, -1);
}

/// Calls fn() once for each pair of the table at table, in lua_next order,
/// with the key at -2 and the value at -1. fn must leave the stack as it
/// found it and must not convert the key in place (lua_tolstring on a
/// number key breaks the walk).
template <typename Lua, typename F> void for_each_pair(const Lua &lua, lua_State *L, int table, F &&fn) {
	table = absolute_index(lua, L, table);
	lua.lua_pushnil(L);
	while (lua.lua_next(L, table)) {
		fn();
		lua.lua_settop(L, -2);
	}
}

/// True when the key at -2 (during a lua_next walk) is an integer above
/// after and at most limit; the integer is then in key.
template <typename Lua>
bool integer_key_in(const Lua &lua, lua_State *L, lua_Integer after, lua_Integer limit, lua_Integer &key) {
	if (lua.lua_type(L, -2) != LUA_TNUMBER)
		return false;
	lua_Number k = lua.lua_tonumber(L, -2);
	if (!(k > lua_Number(after) && k <= lua_Number(limit) && k == lua_Number(lua_Integer(k))))
		return false;
	key = lua_Integer(k);
	return true;
}

/// Calls fn(i) once for each integer key i from 1 to limit that the table
/// at table holds, in ascending order, with nothing pushed. One lua_next
/// walk counts those keys; when they fill at least half of 1..limit the
/// positions are read in turn, else the keys are gathered by further walks
/// a fixed batch at a time. So the cost follows the table's entries rather
/// than its length (a table built with a few huge integer keys can report a
/// length near 2^30), and nothing is allocated. fn must not change the
/// table.
template <typename Lua, typename F>
void for_each_index(const Lua &lua, lua_State *L, int table, lua_Integer limit, F &&fn) {
	enum { BATCH = 256 };
	table = absolute_index(lua, L, table);
	lua_Integer key, count = 0;
	lua.lua_pushnil(L);
	while (lua.lua_next(L, table)) {
		count += integer_key_in(lua, L, 0, limit, key);
		lua.lua_settop(L, -2);
	}
	if (limit <= 2 * count + BATCH) {
		for (lua_Integer i = 1; i <= limit; ++i) {
			lua.lua_rawgeti(L, table, int(i));
			bool held = lua.lua_type(L, -1) != LUA_TNIL;
			lua.lua_settop(L, -2);
			if (held)
				fn(i);
		}
		return;
	}
	lua_Integer after = 0; // every key up to this one is visited
	for (;;) {
		lua_Integer batch[BATCH]; // the smallest keys above `after`, ascending
		int n = 0;
		bool more = false;
		lua.lua_pushnil(L);
		while (lua.lua_next(L, table)) {
			if (integer_key_in(lua, L, after, limit, key)) {
				if (n == BATCH) {
					more = true;
					if (key > batch[BATCH - 1]) {
						lua.lua_settop(L, -2);
						continue;
					}
					--n; // the largest makes room and waits for the next batch
				}
				int at = n++;
				for (; at > 0 && batch[at - 1] > key; --at)
					batch[at] = batch[at - 1];
				batch[at] = key;
			}
			lua.lua_settop(L, -2);
		}
		for (int i = 0; i < n; ++i)
			fn(batch[i]);
		if (!more || n == 0)
			return;
		after = batch[n - 1];
	}
}

/// Pushes a new table with room for array_size positions and record_size
/// named fields.
template <typename Lua> void push_new_table(const Lua &lua, lua_State *L, int array_size, int record_size) {
	lua.lua_createtable(L, array_size, record_size);
}

/// Sets a named field of the table at the top of the stack.
template <typename Lua> void set_number_field(const Lua &lua, lua_State *L, const char *name, double value) {
	lua.lua_pushnumber(L, value);
	lua.lua_setfield(L, -2, name);
}
template <typename Lua> void set_integer_field(const Lua &lua, lua_State *L, const char *name, lua_Integer value) {
	lua.lua_pushinteger(L, value);
	lua.lua_setfield(L, -2, name);
}
template <typename Lua> void set_string_field(const Lua &lua, lua_State *L, const char *name, const char *value) {
	lua.lua_pushstring(L, value);
	lua.lua_setfield(L, -2, name);
}
template <typename Lua> void set_boolean_field(const Lua &lua, lua_State *L, const char *name, bool value) {
	lua.lua_pushboolean(L, value ? 1 : 0);
	lua.lua_setfield(L, -2, name);
}

/// Sets a named field of the table at table without metamethods.
template <typename Lua>
void raw_set_number_field(const Lua &lua, lua_State *L, int table, const char *name, double value) {
	table = absolute_index(lua, L, table);
	lua.lua_pushstring(L, name);
	lua.lua_pushnumber(L, value);
	lua.lua_rawset(L, table);
}

/// Moves the value at the top of the stack into position i of the table
/// below it (t[i] = value, through lua_settable, so metamethods apply).
template <typename Lua> void set_top_at(const Lua &lua, lua_State *L, lua_Integer i) {
	lua.lua_pushinteger(L, i);
	lua.lua_insert(L, -2);
	lua.lua_settable(L, -3);
}

} // namespace plugin_foundation
