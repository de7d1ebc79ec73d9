// The Lua 5.1 library a binary links, in the shape of the engine's Lua API
// table (engine API 1), for the Lua binding helpers (lua_binding.h): they
// take their stack functions as their first argument, the engine's table for
// a plug-in that reaches Lua only through it, LinkedLua for one that links
// liblua5.1 itself. Only a binary that links the library may use it;
// cmake/lk_plugin.cmake says which plug-in does.
#pragma once

#include "platform/engine/plugin_api.h"

namespace plugin_foundation {

/// Each function of lua.h and lauxlib.h as a constant member naming the
/// library's own, so lua.lua_next(L, t) compiles to a call of lua_next. A
/// test can derive from it and hide a member to count one call.
struct LinkedLua {
#define PLUGIN_FOUNDATION_LINKED_LUA_MEMBER(name) static constexpr decltype(&::name) name = &::name;
	ENGINE_LUA_CORE_FUNCTIONS(PLUGIN_FOUNDATION_LINKED_LUA_MEMBER)
	ENGINE_LUA_AUX_FUNCTIONS(PLUGIN_FOUNDATION_LINKED_LUA_MEMBER)
#undef PLUGIN_FOUNDATION_LINKED_LUA_MEMBER
};

} // namespace plugin_foundation
