// The plug-in's setup and its module against an engine whose Lua API table
// is good for nothing but what setup takes it for, adding the module's
// functions: every stack function of the table counts its calls and answers
// zero. The bindings call the Lua library the plug-in links, so a script
// still gets every answer and the table's stack functions are never called.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "platform/engine/plugin_api.h"
#include "tests/support/test_engine.h"

extern "C" engine::PluginEntryTable *get_plugin_api(unsigned api_id);

namespace {

int table_stack_calls = 0;

// A stand-in for one stack function of the table: counts and answers zero.
template <typename F> struct Counted;
template <typename R, typename... A> struct Counted<R (*)(A...)> {
	static R call(A...) {
		++table_stack_calls;
		return R();
	}
};
template <typename R, typename... A> struct Counted<R (*)(A..., ...)> {
	static R call(A..., ...) {
		++table_stack_calls;
		return R();
	}
};
void counted_pop(lua_State *) { ++table_stack_calls; }

engine::EngineLuaApi registration_only;

// The test engine's lookup with the Lua API swapped for registration_only.
void *get_engine_api(unsigned api_id) {
	if (api_id == engine::ENGINE_LUA_API_ID)
		return &registration_only;
	return test_engine::get_engine_api(api_id);
}

struct LinkedLua : ::testing::Test {
	lua_State *L = nullptr;
	engine::PluginEntryTable *entry = nullptr;

	void SetUp() override {
		test_engine::reset();
		L = luaL_newstate();
		luaL_openlibs(L);
		test_engine::set_lua_state(L);
		const auto *lua =
		    static_cast<const engine::EngineLuaApi *>(test_engine::get_engine_api(engine::ENGINE_LUA_API_ID));
		registration_only = *lua;
#define COUNTED(name) registration_only.name = Counted<decltype(registration_only.name)>::call;
		ENGINE_LUA_CORE_FUNCTIONS(COUNTED)
		ENGINE_LUA_AUX_FUNCTIONS(COUNTED)
#undef COUNTED
		registration_only.pop = counted_pop;
		table_stack_calls = 0;
		entry = get_plugin_api(0);
		ASSERT_NE(entry, nullptr);
		entry->setup(get_engine_api);
	}
	void TearDown() override {
		if (entry)
			entry->shutdown();
		test_engine::set_lua_state(nullptr);
		lua_close(L);
		test_engine::check_clean();
	}
	void run(const char *chunk) { ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1); }
};

TEST_F(LinkedLua, EveryFunctionAnswersWithoutTheTablesStackFunctions) {
	std::vector<std::string> expected = {
	    "initialize_static_values", "initialize", "add_rule", "iterate_query", "destroy", "sort_rules"};
#ifdef CRITERIA_MATCHER_DEV
	expected.push_back("debug_rule");
	expected.push_back("set_debug");
#endif
	EXPECT_EQ(test_engine::module_functions("CriteriaMatcher"), expected);
	run(R"(
		local CM = CriteriaMatcher
		assert(CM.OPERATOR_GT == nil)
		CM.initialize_static_values()
		assert(CM.OPERATOR_GT == 2 and CM.RULE_MAX_NUM_CRITERIA == 12)
		local s = CM.initialize(50)
		assert(CM.add_rule(s, "calm", 1, { { "global_context", "mood", CM.OPERATOR_EQUAL, "calm" } }) == 0)
		assert(CM.add_rule(s, "hurt", 2, { { "query_context", "hp", CM.OPERATOR_LT, 30 },
			{ "user_memory", "hit", CM.OPERATOR_GT, 10, true } }) == 1)
		CM.sort_rules(s)
		assert(CM.iterate_query(s, { { mood = "calm" } }, 0) == 0)
		assert(CM.iterate_query(s, { 7, { hp = 20 }, {}, { hit = 5 } }, 100) == 1)
		assert(select("#", CM.iterate_query(s, { 7, { hp = 20 }, {}, { hit = 95 } }, 100)) == 0)
		if CM.set_debug then
			CM.set_debug(1)
			CM.debug_rule("hurt")
			CM.set_debug(0)
		end
		CM.destroy(s)
	)");
	EXPECT_EQ(table_stack_calls, 0);
}

} // namespace
