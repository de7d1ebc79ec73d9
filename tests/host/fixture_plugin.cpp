// A test-only plug-in that shows what the host offers and what it refuses:
// module "Fixture" with a constant and functions, some of which misuse the
// engine on purpose so the host's strictness can be seen to fail a run.
#include "platform/engine/plugin_api.h"
#include "platform/plugin_foundation/api_registry.h"
#include "platform/plugin_foundation/assert.h"
#include "platform/plugin_foundation/lua_stack.h"
#include "platform/plugin_foundation/plugin_entry.h"

namespace {

namespace pf = plugin_foundation;

engine::AllocatorObject *allocator;
engine::AllocatorObject *second_allocator;
// Two allocators of one name, as a plug-in makes that names both of its
// subsystems after itself.
engine::AllocatorObject *pair[2];

engine::EngineAllocatorApi *allocator_api() { return pf::api_registry().allocator; }

// Reads and answers through the engine's Lua table, as a plug-in that does
// not link Lua would.
int fixture_add(lua_State *L) {
	pf::LuaStack stack(pf::api_registry().lua, L);
	stack.push_number(stack.get_number(1) + stack.get_number(2));
	return 1;
}

int fixture_log(lua_State *L) {
	const char *level = lua_tostring(L, 1);
	const char *text = lua_tostring(L, 2);
	pf::LogLevel l = pf::LOG_INFO;
	if (level && level[0] == 'w')
		l = pf::LOG_WARNING;
	else if (level && level[0] == 'e')
		l = pf::LOG_ERROR;
	pf::logf<256>(l, "Fixture", "%s", text ? text : "");
	return 0;
}

// The allocator an optional argument picks: 1 or 2 for one of the pair,
// anything else "fixture".
engine::AllocatorObject *picked_allocator(lua_State *L, int index) {
	lua_Integer which = lua_tointeger(L, index);
	return which == 1 || which == 2 ? pair[which - 1] : allocator;
}

// Fixture.alloc(size [, which]) and Fixture.free(block [, which]).
int fixture_alloc(lua_State *L) {
	lua_pushlightuserdata(L, allocator_api()->allocate(picked_allocator(L, 2), size_t(lua_tointeger(L, 1)), 16));
	return 1;
}

int fixture_free(lua_State *L) {
	allocator_api()->deallocate(picked_allocator(L, 2), lua_touserdata(L, 1));
	return 0;
}

int fixture_free_elsewhere(lua_State *L) {
	allocator_api()->deallocate(second_allocator, lua_touserdata(L, 1));
	return 0;
}

int fixture_double_free(lua_State *) {
	void *p = allocator_api()->allocate(allocator, 8, 4);
	allocator_api()->deallocate(allocator, p);
	allocator_api()->deallocate(allocator, p);
	return 0;
}

int fixture_misaligned(lua_State *) {
	allocator_api()->allocate(allocator, 8, 3);
	return 0;
}

int fixture_foreign_free(lua_State *) {
	static int not_from_the_engine;
	allocator_api()->deallocate(allocator, &not_from_the_engine);
	return 0;
}

int fixture_begin_scope(lua_State *) {
	if (pf::api_registry().profiler)
		pf::api_registry().profiler->begin_scope("Fixture.scope");
	return 0;
}

int fixture_end_scope(lua_State *) {
	if (pf::api_registry().profiler)
		pf::api_registry().profiler->end_scope();
	return 0;
}

int fixture_assert(lua_State *L) {
	PF_ASSERT(lua_toboolean(L, 1), "Assertion failed");
	return 0;
}

int fixture_pop(lua_State *L) {
	// Leaves its arguments minus the top one, through the engine's pop.
	pf::LuaStack stack(pf::api_registry().lua, L);
	stack.pop();
	return stack.num_args();
}

void setup(engine::GetEngineApiFunction get_engine_api) {
	pf::load_api_registry(get_engine_api);
	pf::set_assert_apis(pf::api_registry().format, pf::api_registry().logging);
	allocator = allocator_api()->make_allocator("fixture");
	second_allocator = allocator_api()->make_allocator("fixture second");
	pair[0] = allocator_api()->make_allocator("fixture pair");
	pair[1] = allocator_api()->make_allocator("fixture pair");
	engine::EngineLuaApi *lua = pf::api_registry().lua;
	static const luaL_Reg functions[] = {
	    {"add", fixture_add},
	    {"log", fixture_log},
	    {"alloc", fixture_alloc},
	    {"free", fixture_free},
	    {"free_elsewhere", fixture_free_elsewhere},
	    {"double_free", fixture_double_free},
	    {"misaligned", fixture_misaligned},
	    {"foreign_free", fixture_foreign_free},
	    {"begin_scope", fixture_begin_scope},
	    {"end_scope", fixture_end_scope},
	    {"assert", fixture_assert},
	    {"pop", fixture_pop},
	};
	for (const luaL_Reg &f : functions)
		lua->add_module_function("Fixture", f.name, f.func);
	lua->set_module_number("Fixture", "VALUE", 42);
}

void shutdown() {
	allocator_api()->destroy_allocator(pair[1]);
	allocator_api()->destroy_allocator(pair[0]);
	allocator_api()->destroy_allocator(second_allocator);
	allocator_api()->destroy_allocator(allocator);
	pf::clear_api_registry();
}

const char *get_name() { return "fixture"; }

engine::PluginEntryTable entry_table;

} // namespace

extern "C" __attribute__((visibility("default"))) engine::PluginEntryTable *get_plugin_api(unsigned api_id) {
	return plugin_foundation::answer_get_plugin_api(api_id, entry_table, setup, shutdown, get_name);
}
