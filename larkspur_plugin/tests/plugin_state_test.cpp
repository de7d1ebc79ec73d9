// The plug-in state and its engine services on the shared test engine: what
// setup takes, the log helpers and verbose flag, missing APIs, the
// assertion reports, the allocator and the padded 64-bit text helper.
#include "larkspur_plugin/tests/plugin_fixture.h"
#include "platform/plugin_foundation/assert.h"
#include "platform/plugin_foundation/dynamic_string.h"

namespace plugin_test {
namespace {

// Exercises the plug-in's global state on the shared test engine and judges it by what the engine
// recorded: allocator statistics, log lines and the APIs it handed over. Each test finds a state
// that is already set up, and the fixture shuts it down afterwards, so a test that calls shutdown
// itself has to call init again before it ends. Live blocks are counted per allocator name, so a
// block must be given back before a later check expects zero.
TEST_F(PluginTest, SetupTakesTheApisAndMakesTheAllocator) {
	lp::PluginState &s = lp::plugin_state();
	EXPECT_EQ(s.lua, test_engine::get_engine_api(engine::ENGINE_LUA_API_ID));
	EXPECT_EQ(s.logging, test_engine::get_engine_api(engine::ENGINE_LOGGING_API_ID));
	EXPECT_EQ(s.profiler, test_engine::get_engine_api(engine::ENGINE_PROFILER_API_ID));
	EXPECT_FALSE(s.verbose);
	ASSERT_NE(s.allocator_handle, nullptr);
	EXPECT_TRUE(test_engine::allocator_stats("Larkspur Backend").alive);
	void *block = s.allocator.allocate(24, 8);
	EXPECT_EQ(test_engine::allocator_stats("Larkspur Backend").live_blocks, 1u);
	// A copy stands for the same engine allocator: freeing through it brings the live count from 1
	// back to 0.
	lp::PluginAllocator copy = s.allocator;
	copy.deallocate(block);
	EXPECT_EQ(test_engine::allocator_stats("Larkspur Backend").live_blocks, 0u);
}

TEST_F(PluginTest, ShutdownDestroysTheAllocatorAndClearsEverything) {
	lp::PluginState &s = lp::plugin_state();
	// Set to true first, so the check after shutdown shows the flag being cleared and not just its
	// default.
	s.verbose = true;
	s.shutdown();
	EXPECT_FALSE(test_engine::allocator_stats("Larkspur Backend").alive);
	EXPECT_EQ(s.lua, nullptr);
	EXPECT_EQ(s.logging, nullptr);
	EXPECT_EQ(s.allocator_api, nullptr);
	EXPECT_EQ(s.allocator.handle, nullptr);
	EXPECT_FALSE(s.verbose);
	EXPECT_EQ(s.allocator.allocate(8), nullptr) << "an allocator after shutdown gives nothing";
	s.allocator.deallocate(nullptr);
	lp::plugin_state().init(test_engine::get_engine_api); // for the fixture's shutdown
}

TEST_F(PluginTest, InfoNeedsVerboseWarningsAndErrorsAlwaysGoOut) {
	for (bool verbose : {false, true}) {
		// Emptied each round, because the counts below are for one value of verbose.
		test_engine::clear_logs();
		lp::plugin_state().verbose = verbose;
		lp::plugin_state().log_info("Larkspur Plugin", "i");
		lp::plugin_state().log_warning("Larkspur Plugin", "w");
		lp::plugin_state().log_error("Larkspur", "e");
		EXPECT_EQ(plugin_lines("info", "i"), verbose ? 1u : 0u);
		EXPECT_EQ(plugin_lines("warning", "w"), 1u);
		EXPECT_EQ(library_lines("error", "e"), 1u);
	}
}

TEST_F(PluginTest, AssertionReportsGoToPluginAsErrors) {
	// False on purpose. The test goes on to read the log, so a failed assertion must report and
	// return, not end the process.
	PF_ASSERT(1 + 1 == 3, "Assertion failed");
	ASSERT_EQ(test_engine::logs().size(), 1u);
	const test_engine::LogLine &line = test_engine::logs()[0];
	EXPECT_EQ(line.level, "error");
	EXPECT_EQ(line.system, "[Plugin]");
	// Searching backwards from position 0 can only match at the start, so a result of 0 means the
	// text begins with this.
	EXPECT_EQ(line.text.rfind("Assertion failed `1 + 1 == 3` at `", 0), 0u) << line.text;
	EXPECT_NE(line.text.find("` with message Assertion failed"), std::string::npos) << line.text;
}

TEST_F(PluginTest, WithoutLoggingAndFormattingNothingIsSentAndAllElseRuns) {
	// The fixture's init already took every API, so the state is shut down and set up again with
	// two of them withheld.
	lp::plugin_state().shutdown();
	test_engine::withhold({engine::ENGINE_LOGGING_API_ID, engine::ENGINE_FORMAT_API_ID});
	lp::plugin_state().init(test_engine::get_engine_api);
	lp::plugin_state().verbose = true;
	lp::plugin_state().log_info("Larkspur Plugin", "i");
	lp::plugin_state().log_error("Larkspur Plugin", "e");
	PF_ASSERT(false, "Assertion failed");
	larkspur::LogSink sink;
	sink.error("%s", "library");
	EXPECT_TRUE(test_engine::logs().empty());
	void *block = lp::plugin_state().allocator.allocate(16);
	EXPECT_NE(block, nullptr);
	lp::plugin_state().allocator.deallocate(block);
}

TEST_F(PluginTest, PaddedInt64TextHasSixteenCharacters) {
	struct {
		int64_t value;
		const char *text;
	} cases[] = {
	    {5, "0000000000000005"},
	    {-5, "-000000000000005"},
	    {-1, "-000000000000001"},
	    {42, "0000000000000042"},
	    {INT64_MIN, "-9223372036854775808"},
	};
	// The sign counts towards the width: -5 becomes a minus and fifteen digits. Sixteen is a
	// minimum, so INT64_MIN keeps all its 20 characters.
	for (const auto &c : cases) {
		plugin_foundation::DynamicString text(lp::plugin_state().allocator, "id ");
		text.append_padded_int64(c.value);
		EXPECT_EQ(std::string(text.c_str()), std::string("id ") + c.text);
	}
}

TEST_F(PluginTest, ObjectsOnThePluginAllocatorAreDisposedOfThroughIt) {
	struct Probe {
		int *counter;
		explicit Probe(int *c) : counter(c) {}
		~Probe() { ++*counter; }
	};
	int destroyed = 0;
	Probe *p = lp::make_plugin_object<Probe>(&destroyed);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(test_engine::allocator_stats("Larkspur Backend").live_blocks, 1u);
	lp::dispose_plugin_object(p);
	// Null runs no destructor, which is why the counter still reads 1 below.
	lp::dispose_plugin_object<Probe>(nullptr);
	EXPECT_EQ(destroyed, 1);
	EXPECT_EQ(test_engine::allocator_stats("Larkspur Backend").live_blocks, 0u);

	// With a budget of zero the allocation fails, and the maker must return null without
	// constructing a Probe. The budget is lifted again with -1 so that later allocations succeed.
	test_engine::set_allocation_budget(0);
	EXPECT_EQ(lp::make_plugin_object<Probe>(&destroyed), nullptr);
	test_engine::set_allocation_budget(-1);
}

} // namespace
} // namespace plugin_test
