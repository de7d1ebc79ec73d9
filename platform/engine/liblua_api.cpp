// liblua_api: the entries of the engine's Lua API taken straight from liblua.
#include "platform/engine/liblua_api.h"

#include <string.h>

namespace engine_standin {

namespace {
// lua_pop is a macro in Lua 5.1 and has no address to store, so the table's pop entry needs this
// real function.
void pop_top(lua_State *L) { lua_settop(L, -2); }
} // namespace

engine::EngineLuaApi liblua_lua_api(void (*add_module_function)(const char *module, const char *name,
                                                                lua_CFunction function),
                                    void (*set_module_number)(const char *module, const char *name, double value)) {
	engine::EngineLuaApi api;
	// Nothing below fills the reserved slots; zeroing first leaves them null instead of
	// indeterminate.
	memset(&api, 0, sizeof api);
	api.add_module_function = add_module_function;
	api.set_module_number = set_module_number;
#define FILL(name) api.name = &::name;
	ENGINE_LUA_CORE_FUNCTIONS(FILL)
	ENGINE_LUA_AUX_FUNCTIONS(FILL)
#undef FILL
	api.pop = pop_top;
	return api;
}

void push_module_table(lua_State *L, const char *module) {
	lua_getglobal(L, module);
	if (lua_istable(L, -1))
		return;
	// Drops the value found under the name, nil or any other non-table, which the new table then
	// replaces.
	lua_pop(L, 1);
	lua_newtable(L);
	// lua_setglobal pops what it stores, so this second reference is what stays on the stack for
	// the caller.
	lua_pushvalue(L, -1);
	lua_setglobal(L, module);
}

void set_module_function(lua_State *L, const char *module, const char *name, lua_CFunction function) {
	push_module_table(L, module);
	lua_pushcfunction(L, function);
	lua_setfield(L, -2, name);
	lua_pop(L, 1);
}

void set_module_number(lua_State *L, const char *module, const char *name, double value) {
	push_module_table(L, module);
	lua_pushnumber(L, value);
	lua_setfield(L, -2, name);
	lua_pop(L, 1);
}

} // namespace engine_standin
