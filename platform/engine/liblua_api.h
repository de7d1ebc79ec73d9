// liblua_api: the engine's Lua API (1) as both engine stand-ins give it,
// plugin_host and the test engine: every Lua function of the table is the
// liblua 5.1 this process links, so plug-ins and scripts share one
// interpreter. Which state a module lands in is each stand-in's own.
#pragma once

#include "platform/engine/plugin_api.h"

namespace engine_standin {

/// The Lua API table over liblua, with the stand-in's own add_module_function
/// and set_module_number; pop is lua_settop(L, -2). The table is the
/// caller's; nothing fails.
engine::EngineLuaApi liblua_lua_api(void (*add_module_function)(const char *module, const char *name,
                                                                lua_CFunction function),
                                    void (*set_module_number)(const char *module, const char *name, double value));

/// Pushes the global table named module onto L's stack, making it (and
/// setting it as that global) when there is none.
void push_module_table(lua_State *L, const char *module);

/// module.name = function and module.name = value in L's global table module
/// (made when missing), as add_module_function and set_module_number do; the
/// stack is left as it was.
void set_module_function(lua_State *L, const char *module, const char *name, lua_CFunction function);
void set_module_number(lua_State *L, const char *module, const char *name, double value);

} // namespace engine_standin
