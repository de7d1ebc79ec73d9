// The engine's plug-in interface as this project's plug-ins see it: the one
// export a plug-in offers, the entry table it hands back, and the engine APIs
// handed to setup. Written from what the plug-ins need of the engine; the
// stand-in engine in host/ implements the other side.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace engine {

enum EngineApiId : unsigned {
	ENGINE_LUA_API_ID = 1,
	ENGINE_ALLOCATOR_API_ID = 4,
	ENGINE_LOGGING_API_ID = 6,
	ENGINE_PROFILER_API_ID = 24,
	ENGINE_FORMAT_API_ID = 25,
};

/// The engine's lookup: the table of functions of one API, or null when the
/// engine does not offer that API.
typedef void *(*GetEngineApiFunction)(unsigned api_id);

/// What get_plugin_api(0) returns. Slots the plug-ins of this project do not
/// fill stay null; the engine calls only the non-null ones.
struct PluginEntryTable {
	void *slots_0_to_4[5];
	void (*setup)(GetEngineApiFunction get_engine_api); // slot 5
	void *slot_6;
	void (*shutdown)(); // slot 7
	void *slots_8_to_10[3];
	const char *(*get_name)(); // slot 11
	void *slots_12_to_23[12];
};
static_assert(offsetof(PluginEntryTable, setup) == 5 * sizeof(void *), "setup is slot 5");
static_assert(offsetof(PluginEntryTable, shutdown) == 7 * sizeof(void *), "shutdown is slot 7");
static_assert(offsetof(PluginEntryTable, get_name) == 11 * sizeof(void *), "get_name is slot 11");
constexpr unsigned PLUGIN_ENTRY_TABLE_SLOTS = sizeof(PluginEntryTable) / sizeof(void *);

/// The plug-in's one export. Id 0 gives the entry table; any other id null.
typedef PluginEntryTable *(*GetPluginApiFunction)(unsigned api_id);

// Kept as written: clang-format indents each further line of these lists
// deeper on every run.
// clang-format off
// The Lua 5.1 C API of lua.h, in the header's order.
#define ENGINE_LUA_CORE_FUNCTIONS(X)                                                                   \
	X(lua_newstate) X(lua_close) X(lua_newthread) X(lua_atpanic) X(lua_gettop) X(lua_settop)             \
	X(lua_pushvalue) X(lua_remove) X(lua_insert) X(lua_replace) X(lua_checkstack) X(lua_xmove)           \
	X(lua_isnumber) X(lua_isstring) X(lua_iscfunction) X(lua_isuserdata) X(lua_type) X(lua_typename)     \
	X(lua_equal) X(lua_rawequal) X(lua_lessthan) X(lua_tonumber) X(lua_tointeger) X(lua_toboolean)       \
	X(lua_tolstring) X(lua_objlen) X(lua_tocfunction) X(lua_touserdata) X(lua_tothread)                  \
	X(lua_topointer) X(lua_pushnil) X(lua_pushnumber) X(lua_pushinteger) X(lua_pushlstring)              \
	X(lua_pushstring) X(lua_pushvfstring) X(lua_pushfstring) X(lua_pushcclosure) X(lua_pushboolean)      \
	X(lua_pushlightuserdata) X(lua_pushthread) X(lua_gettable) X(lua_getfield) X(lua_rawget)             \
	X(lua_rawgeti) X(lua_createtable) X(lua_newuserdata) X(lua_getmetatable) X(lua_getfenv)              \
	X(lua_settable) X(lua_setfield) X(lua_rawset) X(lua_rawseti) X(lua_setmetatable) X(lua_setfenv)      \
	X(lua_call) X(lua_pcall) X(lua_cpcall) X(lua_load) X(lua_dump) X(lua_yield) X(lua_resume)            \
	X(lua_status) X(lua_gc) X(lua_error) X(lua_next) X(lua_concat) X(lua_getallocf) X(lua_setallocf)     \
	X(lua_getstack) X(lua_getinfo) X(lua_getlocal) X(lua_setlocal) X(lua_getupvalue)                     \
	X(lua_setupvalue) X(lua_sethook) X(lua_gethook) X(lua_gethookmask) X(lua_gethookcount)

// The auxiliary library of lauxlib.h, in the header's order.
#define ENGINE_LUA_AUX_FUNCTIONS(X)                                                                    \
	X(luaI_openlib) X(luaL_register) X(luaL_getmetafield) X(luaL_callmeta) X(luaL_typerror)              \
	X(luaL_argerror) X(luaL_checklstring) X(luaL_optlstring) X(luaL_checknumber) X(luaL_optnumber)       \
	X(luaL_checkinteger) X(luaL_optinteger) X(luaL_checkstack) X(luaL_checktype) X(luaL_checkany)        \
	X(luaL_newmetatable) X(luaL_checkudata) X(luaL_where) X(luaL_error) X(luaL_checkoption)              \
	X(luaL_ref) X(luaL_unref) X(luaL_loadfile) X(luaL_loadbuffer) X(luaL_loadstring) X(luaL_newstate)    \
	X(luaL_gsub) X(luaL_findtable) X(luaL_buffinit) X(luaL_prepbuffer) X(luaL_addlstring)                \
	X(luaL_addstring) X(luaL_addvalue) X(luaL_pushresult)
// clang-format on

#define ENGINE_LUA_API_FIELD(name) decltype(&::name) name;

/// Engine API 1. The module functions add to (or create) the global table
/// named by module; the strings are copied by Lua.
struct EngineLuaApi {
	void (*add_module_function)(const char *module, const char *name, lua_CFunction function);
	void (*set_module_number)(const char *module, const char *name, double value);
	void *reserved_2_to_9[8];
	ENGINE_LUA_CORE_FUNCTIONS(ENGINE_LUA_API_FIELD)
	ENGINE_LUA_AUX_FUNCTIONS(ENGINE_LUA_API_FIELD)
	void *reserved_123_to_130[8];
	/// Removes the top value of the stack.
	void (*pop)(lua_State *L);
};
#undef ENGINE_LUA_API_FIELD
static_assert(offsetof(EngineLuaApi, lua_newstate) == 10 * sizeof(void *), "the Lua API starts at slot 10");
static_assert(offsetof(EngineLuaApi, pop) == 131 * sizeof(void *), "pop is slot 131");

struct AllocatorObject;

/// Engine API 4. A named allocator must be given back every block before it
/// is destroyed; allocate returns null when the engine has no memory.
struct EngineAllocatorApi {
	AllocatorObject *(*make_allocator)(const char *name);
	void (*destroy_allocator)(AllocatorObject *allocator);
	void *(*allocate)(AllocatorObject *allocator, size_t size, size_t alignment);
	void (*deallocate)(AllocatorObject *allocator, void *memory);
};

/// Engine API 6. The engine copies the texts.
struct EngineLoggingApi {
	void (*info)(const char *system, const char *text);
	void (*warning)(const char *system, const char *text);
	void (*error)(const char *system, const char *text);
};

/// Engine API 24. end_scope closes the innermost open scope.
struct EngineProfilerApi {
	void (*begin_scope)(const char *name);
	void (*end_scope)();
};

/// Engine API 25. The result is owned by the engine and stays valid until at
/// least the next few calls of format; callers pass it on at once.
struct EngineFormatApi {
	const char *(*format)(const char *format, ...);
};

} // namespace engine
