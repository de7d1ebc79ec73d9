// Backend.create and the calls after it when the engine runs out of memory at
// every step of making the pair: the plug-in links directly into the test,
// the test engine's allocators fail after a budget, and every outcome must be
// either a whole pair or none (with an error line), never a crash, a leak or
// a free through the wrong allocator. Also the registration order of the four
// modules, which plugin_host does not keep.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "larkspur_plugin/lua_backend.h"
#include "platform/engine/plugin_api.h"
#include "platform/steam/steam_standin.h"
#include "tests/support/test_engine.h"

extern "C" engine::PluginEntryTable *get_plugin_api(unsigned api_id);

namespace {

struct LoadedPlugin : ::testing::Test {
	lua_State *L = nullptr;

	void load() {
		L = luaL_newstate();
		luaL_openlibs(L);
		test_engine::set_lua_state(L);
		get_plugin_api(0)->setup(test_engine::get_engine_api);
	}
	void unload() {
		lua_close(L);
		L = nullptr;
		get_plugin_api(0)->shutdown();
		test_engine::set_lua_state(nullptr);
		test_engine::check_clean();
	}
	void SetUp() override { test_engine::reset(); }
	void TearDown() override {
		if (L)
			unload();
		test_engine::reset();
	}

	// Runs a chunk and gives its one result as text ("nil" for nil).
	std::string run(const char *chunk) {
		if (luaL_dostring(L, chunk) != 0) {
			std::string error = lua_tostring(L, -1);
			lua_settop(L, 0);
			ADD_FAILURE() << "script error: " << error;
			return "error";
		}
		std::string result = lua_gettop(L) > 0 ? (lua_isnil(L, -1) ? "nil" : luaL_checkstring(L, -1)) : "";
		lua_settop(L, 0);
		return result;
	}

	size_t plugin_errors_starting(const std::string &prefix) {
		size_t n = 0;
		for (const test_engine::LogLine &line : test_engine::logs())
			if (line.level == "error" && line.system == "Larkspur Plugin" &&
			    line.text.compare(0, prefix.size(), prefix) == 0)
				++n;
		return n;
	}
};

TEST_F(LoadedPlugin, RegistersTheModulesInOrder) {
	load();
	const std::vector<std::string> backend = {"create",
	                                          "__gc",
	                                          "destroy",
	                                          "update",
	                                          "connect",
	                                          "disconnect",
	                                          "state",
	                                          "read_profile_attribute_as_number",
	                                          "write_profile_attribute_as_number",
	                                          "read_profile_attribute_as_string",
	                                          "write_profile_attribute_as_string",
	                                          "steam_auth",
	                                          "authenticate",
	                                          "load_entities",
	                                          "commit",
	                                          "query_commit",
	                                          "new_profile_created",
	                                          "get_error",
	                                          "active_requests",
	                                          "set_log_level",
	                                          "get_hashed_profile_id",
	                                          "get_title_properties"};
	EXPECT_EQ(test_engine::module_functions("Backend"), backend);
	EXPECT_EQ(test_engine::module_functions("BackendItem"),
	          (std::vector<std::string>{"get_items", "set_loadout_item", "destroy_entity", "award_item", "get_traits",
	                                    "set_traits"}));
	EXPECT_EQ(test_engine::module_functions("BackendStats"), (std::vector<std::string>{"get_stats", "set_stat"}));
	EXPECT_EQ(test_engine::module_functions("BackendSession"),
	          (std::vector<std::string>{"get_state", "start", "join", "end_of_round", "stop", "get_session_id",
	                                    "get_error", "item_server_script_old", "poll_item_server_old",
	                                    "item_server_script", "poll_item_server", "set_heartbeat_interval"}));
}

// Budget by budget until create no longer runs short: each run is a whole
// pair (state 1) or none (state 0 after an error line), the calls after it
// answer, and destroy and shutdown leave nothing behind.
TEST_F(LoadedPlugin, CreateWithTooLittleMemoryKeepsAWholePairOrNone) {
	bool made = false;
	for (long budget = 0; budget < 4000 && !made; ++budget) {
		SCOPED_TRACE("budget " + std::to_string(budget));
		load();
		test_engine::clear_logs();
		test_engine::set_allocation_budget(budget);
		run("Backend.create(1, Backend.ENV_DEV)");
		test_engine::set_allocation_budget(-1);
		std::string state = run("return tostring(Backend.state())");
		if (state == "1") {
			made = true;
			EXPECT_EQ(run("return tostring(Backend.get_error())"), "nil");
			EXPECT_EQ(run("return type(BackendItem.get_items())"), "table");
		} else {
			EXPECT_EQ(state, "0");
			EXPECT_GE(plugin_errors_starting("Backend.create"), 1u);
			EXPECT_EQ(run("return Backend.connect().details"), "No backend");
		}
		run("Backend.destroy()");
		EXPECT_EQ(test_engine::allocator_stats("Larkspur Backend").live_blocks, 0u);
		unload();
	}
	EXPECT_TRUE(made) << "create never succeeded";
}

// Calls that allocate in the client library (a commit's request, a loadout
// change) with the memory gone: answered, logged, never thrown into Lua.
TEST_F(LoadedPlugin, CallsWithoutMemoryAnswerAndLog) {
	load();
	run("Backend.create(1, Backend.ENV_DEV)");
	ASSERT_EQ(run("return tostring(Backend.state())"), "1");
	test_engine::clear_logs();
	test_engine::set_allocation_budget(0);
	run("BackendItem.award_item('gem')");
	run("BackendStats.set_stat(5, 'wins', '1')");
	run("BackendSession.item_server_script('loot', 'a', '1')");
	run("Backend.get_title_properties()");
	run("Backend.commit()");
	run("Backend.update()");
	test_engine::set_allocation_budget(-1);
	// The client library's allocator throws; each binding catches and logs.
	EXPECT_EQ(test_engine::count_logs("error", "Larkspur Plugin", "BackendItem.award_item: std::bad_alloc"), 1u);
	EXPECT_EQ(test_engine::count_logs("error", "Larkspur Plugin", "BackendStats.set_stat: std::bad_alloc"), 1u);
	EXPECT_EQ(test_engine::count_logs("error", "Larkspur Plugin", "BackendSession.item_server_script: std::bad_alloc"),
	          1u);
	EXPECT_EQ(run("return tostring(Backend.state())"), "1");
	run("Backend.destroy()");
	unload();
}

// The engine unloads the plug-in after shutdown: a pair the script left
// alive must not stay registered for the ticket callback nor hold a ticket.
TEST_F(LoadedPlugin, ShutdownEndsALivePair) {
	steam_standin::reset();
	load();
	run("Backend.create(1, Backend.ENV_DEV)");
	run("Backend.steam_auth()");
	EXPECT_EQ(steam_standin::stats().callbacks, 1u);
	unload();
	EXPECT_EQ(steam_standin::stats().callbacks, 0u);
	EXPECT_EQ(steam_standin::stats().held, 0u);
	EXPECT_EQ(test_engine::count_logs("warning", "Larkspur Plugin", "Backend still alive at shutdown, destroying it"),
	          1u);
}

// A binding whose body throws; its answer (an empty table) allocates, so a
// finalizer may run inside it and raise.
int throwing_binding(lua_State *L) {
	return larkspur_lua::guarded(L, "Test.throwing", larkspur_lua::answer_empty_table,
	                             []() -> int { throw std::runtime_error("thrown"); });
}

// The answer to a caught exception is given after the handler: a finalizer
// that raises there jumps out of the binding, and a jump out of the handler
// would leave the exception caught for ever.
TEST_F(LoadedPlugin, AFinalizerRaisingInTheAnswerToAnExceptionLeavesNoneCaught) {
	load();
	lua_register(L, "throwing", throwing_binding);
	EXPECT_EQ(run(R"(
		collectgarbage("setpause", 0)
		collectgarbage("setstepmul", 100000)
		local fired_in
		local holder = { newproxy(true) }
		getmetatable(holder[1]).__gc = function()
			fired_in = debug.getinfo(2, "f").func
			if fired_in == throwing then error("raised by a finalizer", 0) end
		end
		collectgarbage("collect")
		holder[1] = nil
		local ok, err = pcall(throwing)
		collectgarbage("setpause", 200)
		collectgarbage("setstepmul", 200)
		return tostring(fired_in == throwing) .. " " .. tostring(ok) .. " " .. tostring(err))"),
	          "true false raised by a finalizer");
	EXPECT_EQ(test_engine::count_logs("error", "Larkspur Plugin", "Test.throwing: thrown"), 1u);
	EXPECT_TRUE(std::current_exception() == nullptr);
	unload();
}

} // namespace
