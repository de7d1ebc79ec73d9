// Lua stack accessors over the engine's Lua API, for plug-ins that reach Lua
// only through the engine's table rather than linking Lua themselves.
#pragma once

#include <stdint.h>

#include "platform/engine/plugin_api.h"

namespace plugin_foundation {

/// A view of one call's stack; holds no reference of its own.
struct LuaStack {
	LuaStack(const engine::EngineLuaApi *api, lua_State *L) : api(api), L(L) {}

	int num_args() const { return api->lua_gettop(L); }
	bool is_nil(int i) const { return api->lua_type(L, i) == LUA_TNIL; }
	bool is_number(int i) const { return api->lua_isnumber(L, i) != 0; }
	bool is_string(int i) const { return api->lua_isstring(L, i) != 0; }
	/// 0 for a value that is no number.
	double get_number(int i) const { return api->lua_tonumber(L, i); }
	/// 0 for a value that is no number; a number is truncated toward zero.
	int32_t get_int(int i) const { return int32_t(api->lua_tointeger(L, i)); }
	bool get_bool(int i) const { return api->lua_toboolean(L, i) != 0; }
	/// Null for a value that is neither a string nor a number; a number is
	/// converted in place to its text.
	const char *get_string(int i) const { return api->lua_tolstring(L, i, nullptr); }
	void *get_pointer(int i) const { return api->lua_touserdata(L, i); }

	void push_nil() const { api->lua_pushnil(L); }
	void push_bool(bool b) const { api->lua_pushboolean(L, b ? 1 : 0); }
	void push_number(double n) const { api->lua_pushnumber(L, n); }
	void push_integer(lua_Integer n) const { api->lua_pushinteger(L, n); }
	void push_string(const char *s) const { api->lua_pushstring(L, s); }
	void push_pointer(void *p) const { api->lua_pushlightuserdata(L, p); }
	void pop() const { api->pop(L); }

	const engine::EngineLuaApi *api;
	lua_State *L;
};

} // namespace plugin_foundation
