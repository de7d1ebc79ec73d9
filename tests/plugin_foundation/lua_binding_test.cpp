// The engine SDK's Lua binding helpers over the test engine's Lua API: the
// registration table's order, table walks (the index walk in batches, out
// of order, past huge keys) and the table builders. The index walk's cost is
// counted both through the engine's table, as the backend plug-in runs the
// helpers, and through the linked library, as the rule plug-in walks a
// query's contexts.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "platform/plugin_foundation/linked_lua.h"
#include "platform/plugin_foundation/lua_binding.h"
#include "tests/support/test_engine.h"

namespace pf = plugin_foundation;

namespace {

// Returns a different number from two(), so a name bound to the wrong function shows when it is
// called.
int one(lua_State *L) {
	lua_pushinteger(L, 1);
	return 1;
}
int two(lua_State *L) {
	lua_pushinteger(L, 2);
	return 1;
}

struct LuaBinding : ::testing::Test {
	lua_State *L = nullptr;
	const engine::EngineLuaApi *lua = nullptr;
	void SetUp() override {
		test_engine::reset();
		L = luaL_newstate();
		luaL_openlibs(L);
		test_engine::set_lua_state(L);
		lua = static_cast<const engine::EngineLuaApi *>(test_engine::get_engine_api(engine::ENGINE_LUA_API_ID));
	}
	// The test engine lets go of the state before lua_close frees it.
	void TearDown() override {
		test_engine::set_lua_state(nullptr);
		lua_close(L);
		test_engine::reset();
	}
	// A failed ASSERT leaves only this helper, so the calling test carries on after a chunk that
	// failed.
	void run(const char *chunk) { ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1); }
	// The indexes for_each_index visits in the global table t up to limit.
	std::vector<lua_Integer> indexes(lua_Integer limit) {
		std::vector<lua_Integer> seen;
		lua_getglobal(L, "t");
		int top = lua_gettop(L);
		pf::for_each_index(*lua, L, -1, limit, [&](lua_Integer i) {
			// The callback must find the stack at the height it had before the walk, with none of
			// the walk's own values left on it.
			EXPECT_EQ(lua_gettop(L), top);
			seen.push_back(i);
		});
		EXPECT_EQ(lua_gettop(L), top);
		lua_pop(L, 1);
		return seen;
	}
};

TEST_F(LuaBinding, RegistersInTableOrder) {
	// The names are not in alphabetical order, so a sorted registration would fail the check
	// below.
	const pf::LuaFunctionEntry functions[] = {{"second", two}, {"first", one}};
	pf::register_lua_functions(*lua, "M", functions);
	EXPECT_EQ(test_engine::module_functions("M"), (std::vector<std::string>{"second", "first"}));
	run("assert(M.first() == 1 and M.second() == 2)");
}

TEST_F(LuaBinding, WalksIndexesInOrderWhateverTheLength) {
	run("t = {}; for i = 300, 1, -1 do t[i * 7] = i end; t.x = 1; t[2.5] = 1; t[0] = 1; t[-3] = 1");
	std::vector<lua_Integer> all = indexes(3000);
	ASSERT_EQ(all.size(), 300u); // sparse, and more than one batch
	for (size_t i = 0; i < all.size(); ++i)
		EXPECT_EQ(all[i], lua_Integer(7 * (i + 1)));
	EXPECT_EQ(indexes(20), (std::vector<lua_Integer>{7, 14}));
	run("t = {[1] = 1, [2 ^ 29] = 1, [2 ^ 40] = 1, [4] = 1}");
	EXPECT_EQ(indexes(lua_Integer(1) << 30), (std::vector<lua_Integer>{1, 4, lua_Integer(1) << 29}));
	run("t = {}");
	EXPECT_TRUE(indexes(10).empty());
}

// Table reads of the walk, counted through a copy of the Lua API or
// through the linked library with those two calls hidden.
int table_reads = 0;
int counting_next(lua_State *L, int index) {
	++table_reads;
	return lua_next(L, index);
}
void counting_rawgeti(lua_State *L, int index, int i) {
	++table_reads;
	lua_rawgeti(L, index, i);
}
struct CountingLinkedLua : pf::LinkedLua {
	static int lua_next(lua_State *L, int index) { return counting_next(L, index); }
	static void lua_rawgeti(lua_State *L, int index, int i) { counting_rawgeti(L, index, i); }
};

TEST_F(LuaBinding, IndexWalkCostFollowsTheEntries) {
	engine::EngineLuaApi counting = *lua;
	counting.lua_next = counting_next;
	counting.lua_rawgeti = counting_rawgeti;
	struct Case {
		const char *what;
		const char *chunk;
		lua_Integer limit;
		size_t entries;
	} cases[] = {
	    {"a dense array", "t = {}; for i = 1, 20000 do t[i] = i end", 20000, 20000},
	    {"a dense array with holes", "t = {}; for i = 1, 20000 do if i % 3 ~= 0 then t[i] = i end end", 20000, 13334},
	    {"a few huge keys", "t = {[1] = 1, [2 ^ 29] = 1, [2 ^ 40] = 1, [4] = 1}", lua_Integer(1) << 30, 3},
	};
	// The walk of one case through the given stack functions: the indexes
	// it visits and the table reads it takes.
	auto walk = [&](const auto &stack, const Case &c, const char *through) {
		run(c.chunk);
		lua_getglobal(L, "t");
		table_reads = 0;
		size_t visited = 0;
		lua_Integer last = 0;
		pf::for_each_index(stack, L, -1, c.limit, [&](lua_Integer i) {
			EXPECT_GT(i, last) << c.what << " through " << through;
			last = i;
			++visited;
		});
		lua_pop(L, 1);
		EXPECT_EQ(visited, c.entries) << c.what << " through " << through;
		EXPECT_GT(table_reads, 0) << c.what << " through " << through;
		EXPECT_LE(table_reads, int(4 * c.entries + 100)) << c.what << " through " << through;
	};
	for (const Case &c : cases) {
		walk(counting, c, "the engine's table");
		walk(CountingLinkedLua(), c, "the linked library");
	}
}

TEST_F(LuaBinding, WalksPairsAndBuildsTables) {
	// The bare 3 is stored at t[1], which makes three pairs.
	run("t = {a = 1, b = 2, 3}");
	lua_getglobal(L, "t");
	int pairs = 0;
	pf::for_each_pair(*lua, L, -1, [&] { ++pairs; });
	EXPECT_EQ(pairs, 3);
	EXPECT_EQ(lua_gettop(L), 1);
	lua_pop(L, 1);

	pf::push_new_table(*lua, L, 1, 4);
	pf::set_number_field(*lua, L, "n", 1.5);
	pf::set_integer_field(*lua, L, "i", 7);
	pf::set_string_field(*lua, L, "s", "text");
	pf::set_boolean_field(*lua, L, "b", true);
	lua_pushstring(L, "first");
	// Takes the string from the top of the stack into slot 1 of the table beneath, so the table is
	// on top again for the next call.
	pf::set_top_at(*lua, L, 1);
	pf::raw_set_number_field(*lua, L, -1, "raw", 2);
	lua_setglobal(L, "built");
	run("assert(built.n == 1.5 and built.i == 7 and built.s == 'text' and built.b == true and built[1] == 'first' and "
	    "built.raw == 2)");

	// The number ends up at -2 and the table at -1: a number reads as text, a table gives null.
	lua_pushnumber(L, 12);
	lua_newtable(L);
	EXPECT_STREQ(pf::text_value(*lua, L, -2), "12");
	EXPECT_EQ(pf::text_value(*lua, L, -1), nullptr);
	// The table is empty, so slot 1 is nil; lua_settop then clears whatever the calls left behind.
	EXPECT_EQ(pf::push_raw_index(*lua, L, -1, 1), LUA_TNIL);
	lua_settop(L, 0);
}

} // namespace
