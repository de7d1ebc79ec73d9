// The store's own contracts that scripts cannot see directly: the hash, the
// limits on rules, criteria, operators and query items, and keys without
// criteria never changing an answer.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>

#include <string>
#include <vector>

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/murmur_hash2.h"
#include "criteria_matcher_plugin/plugin_state.h"
#include "criteria_matcher_plugin/query_matching.h"
#include "criteria_matcher_plugin/tests/plugin_services.h"
#include "criteria_matcher_plugin/tests/store_driver.h"

namespace cm = criteria_matcher;

namespace {

TEST(MurmurHash2, MatchesKnownValues) {
	struct {
		const char *text;
		uint32_t hash;
	} cases[] = {
	    {"", 0x0u},
	    {"a", 0x92685f5eu},
	    {"ab", 0x1aa14063u},
	    {"abc", 0x13577c9bu},
	    {"abcd", 0x26873021u},
	    {"health", 0x314ed53bu},
	    {"Health", 0x9a573c9au},
	    {"\xff\xfe\x80", 0xa30efe85u},
	    {"global_context_key", 0xd7f34b92u},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cm::hash_text(c.text), c.hash) << c.text;
}

TEST(RoundToSingle, RoundsAsTheHardwareDoes) {
	EXPECT_NE(cm::round_to_single(0.1), 0.1);
	EXPECT_EQ(cm::round_to_single(0.5), 0.5);
	EXPECT_EQ(cm::round_to_single(1e300), INFINITY);
	EXPECT_EQ(cm::round_to_single(-1e300), -INFINITY);
	EXPECT_EQ(cm::round_to_single(double(FLT_MAX) * (1 + 1e-9)), double(FLT_MAX));
	EXPECT_TRUE(isnan(cm::round_to_single(NAN)));
}

struct Store : ::testing::Test {
	cm::CriteriaStore *store = nullptr;
	std::vector<std::string> texts; // keeps the inputs' texts alive

	void SetUp() override {
		plugin_services::start();
		store = store_driver::create_store();
		ASSERT_NE(store, nullptr);
	}
	void TearDown() override {
		cm::criteria_store_destroy(store);
		plugin_services::stop();
	}

	cm::CriterionInput number(const char *context, const char *key, uint32_t op, const char *value) {
		return {context, key, op, value};
	}
	cm::CriterionInput string(const char *key, uint32_t op, const char *value) {
		return {"global_context", key, op | cm::CRITERION_STRING_BIT, value};
	}
	int add(std::vector<cm::CriterionInput> criteria, const char *name = "r") {
		return cm::criteria_store_add_rule(*store, criteria.data(), uint32_t(criteria.size()), name);
	}

	struct Fact {
		uint32_t position;
		const char *key;
		cm::ValueKind kind;
		double number;
		const char *text;
	};
	int query(const std::vector<Fact> &facts, double game_time = 0) {
		cm::PluginState &s = cm::plugin_state();
		cm::QueryLists lists;
		cm::query_begin(lists, s.string_items, s.number_items, s.memory_items);
		for (const Fact &f : facts)
			cm::query_add_item(lists, f.position, f.key, f.kind, f.number, f.text);
		cm::query_finish(lists);
		return cm::database_iterate_query_opt(*store, lists.strings, lists.num_strings, lists.numbers,
		                                      lists.num_numbers, lists.memories, lists.num_memories, game_time);
	}
};

TEST_F(Store, RefusesRulesBeyondTheLimitsAndKeepsLaterIndexes) {
	std::vector<cm::CriterionInput> thirteen(13, number("global_context", "hp", cm::OPERATOR_GT, "0"));
	EXPECT_EQ(add(thirteen, "big"), 0);
	EXPECT_EQ(plugin_services::count_lines("error", "Rule `big` refused: 13 criteria, at most 12."), 1u);
	EXPECT_EQ(add({number("global_context", "hp", 8, "0")}, "badop"), 1);
	EXPECT_EQ(plugin_services::count_lines("error", "Rule `badop` refused: criterion 1 has invalid operator 8."), 1u);
	EXPECT_EQ(add({number("global_context", "hp", cm::OPERATOR_GT, "0")}, "ok"), 2);
	cm::criteria_store_sort_rules(*store);
	// Only the accepted rule holds; the refused ones stored nothing.
	EXPECT_EQ(store->numbers.size, 1u);
	for (int i = 0; i < 20; ++i)
		EXPECT_EQ(query({{0, "hp", cm::VALUE_NUMBER, 5, nullptr}}), 2);

	while (cm::criteria_store_rule_count(*store) < cm::MAX_RULES)
		add({number("global_context", "x", cm::OPERATOR_EQUAL, "1")});
	test_engine::clear_logs();
	EXPECT_EQ(add({number("global_context", "x", cm::OPERATOR_EQUAL, "1")}, "late"), -1);
	EXPECT_EQ(plugin_services::count_lines("error", "Rule `late` refused: the store already holds 4096 rules."), 1u);
	EXPECT_EQ(cm::criteria_store_rule_count(*store), cm::MAX_RULES);
	cm::criteria_store_sort_rules(*store);
	// Every rule of the full store qualifies; the first 64 are candidates.
	test_engine::clear_logs();
	int picked = query({{0, "x", cm::VALUE_NUMBER, 1, nullptr}});
	EXPECT_GE(picked, 3);
	EXPECT_LT(picked, 3 + 64);
	EXPECT_EQ(plugin_services::count_lines("info", "ERROR: Max number of rules hit!"), 1u);
}

TEST_F(Store, DropsItemsBeyondEachListWithOneLinePerQuery) {
	add({number("global_context", "late", cm::OPERATOR_EQUAL, "1")});
	add({string("late_s", cm::OPERATOR_EQUAL, "v")});
	cm::criteria_store_sort_rules(*store);
	std::vector<std::string> keys;
	for (int i = 0; i < 300; ++i)
		keys.push_back("filler" + std::to_string(i));
	std::vector<Fact> facts;
	for (int i = 0; i < 64; ++i)
		facts.push_back({0, keys[i].c_str(), cm::VALUE_NUMBER, 1, nullptr});
	facts.push_back({0, "late", cm::VALUE_NUMBER, 1, nullptr}); // the 65th number item
	for (int i = 0; i < 64; ++i)
		facts.push_back({1, keys[100 + i].c_str(), cm::VALUE_STRING, 0, "v"});
	facts.push_back({1, "late_s", cm::VALUE_STRING, 0, "v"}); // the 65th string item
	for (int i = 0; i < 130; ++i)
		facts.push_back({uint32_t(3 + i % 2), keys[i].c_str(), cm::VALUE_NUMBER, 1, nullptr});
	for (int round = 0; round < 3; ++round) {
		test_engine::clear_logs();
		// The filler keys have no criteria, yet they take their room: the
		// same items are dropped in every round.
		EXPECT_EQ(query(facts), -1) << round;
		EXPECT_EQ(
		    plugin_services::count_lines(
		        "error", "Query too large: 4 items dropped (room for 64 string, 64 number and 128 memory items)."),
		    1u);
	}
}

TEST_F(Store, KeysNoCriterionUsesNeverChangeAnAnswerAndQueriesNeverAllocate) {
	add({number("global_context", "mood_level", cm::OPERATOR_GT, "2")}, "number_only");
	cm::criteria_store_sort_rules(*store);
	const uint64_t allocations = test_engine::allocator_stats("criteria_matcher_plugin").allocations;
	// A string item of a key that only number criteria use changes nothing
	// for later number items of that key.
	EXPECT_EQ(query({{0, "mood_level", cm::VALUE_STRING, 0, "high"}}), -1);
	EXPECT_EQ(query({{0, "mood_level", cm::VALUE_NUMBER, 3, nullptr}}), 0);
	EXPECT_EQ(query({{3, "mood_level", cm::VALUE_NUMBER, 3, nullptr}, {0, "mood_level", cm::VALUE_NUMBER, 3, nullptr}}),
	          0);
	// Keys no criterion has, the first time and again.
	for (int round = 0; round < 3; ++round) {
		EXPECT_EQ(query({{0, "weather", cm::VALUE_STRING, 0, "rain"}, {1, "noise", cm::VALUE_NUMBER, 1, nullptr}}), -1);
		EXPECT_EQ(query({{0, "weather", cm::VALUE_STRING, 0, "rain"}, {0, "mood_level", cm::VALUE_NUMBER, 3, nullptr}}),
		          0);
	}
	EXPECT_EQ(test_engine::allocator_stats("criteria_matcher_plugin").allocations, allocations);

	// A rule added later with such a key is found once the store is sorted
	// again; until then queries answer from the last sort.
	add({string("weather", cm::OPERATOR_EQUAL, "rain")}, "rain");
	EXPECT_EQ(query({{0, "weather", cm::VALUE_STRING, 0, "rain"}}), -1);
	cm::criteria_store_sort_rules(*store);
	EXPECT_EQ(query({{0, "weather", cm::VALUE_STRING, 0, "rain"}}), 1);
}

TEST_F(Store, AnIndexWithoutMemoryAnswersNothingAndLeaksNothing) {
	add({string("mood", cm::OPERATOR_EQUAL, "calm"), number("global_context", "hp", cm::OPERATOR_GT, "1")});
	add({number("user_memory", "seen", cm::OPERATOR_GT, "30")});
	// The allocations a whole build makes: each of them is refused once below.
	const uint64_t before = test_engine::allocator_stats("criteria_matcher_plugin").allocations;
	cm::criteria_store_sort_rules(*store);
	const uint64_t build_allocations = test_engine::allocator_stats("criteria_matcher_plugin").allocations - before;
	ASSERT_TRUE(store->index.built);
	uint64_t failed_builds = 0;
	for (long budget = 0; budget < 40; ++budget) {
		test_engine::clear_logs();
		test_engine::set_allocation_budget(budget);
		cm::criteria_store_sort_rules(*store);
		test_engine::set_allocation_budget(-1);
		if (store->index.built)
			break;
		++failed_builds;
		EXPECT_EQ(
		    plugin_services::count_lines("error", "Rule index: out of memory; queries of this store find no rule."),
		    1u);
		EXPECT_EQ(query({{0, "mood", cm::VALUE_STRING, 0, "calm"}, {0, "hp", cm::VALUE_NUMBER, 2, nullptr}}), -1);
	}
	ASSERT_TRUE(store->index.built);
	// A build that went on past a refused allocation would stop the loop
	// early.
	EXPECT_GT(build_allocations, 10u);
	EXPECT_EQ(failed_builds, build_allocations);
	cm::set_random_state(0);
	EXPECT_EQ(query({{0, "mood", cm::VALUE_STRING, 0, "calm"}, {0, "hp", cm::VALUE_NUMBER, 2, nullptr}}), 0);
}

TEST_F(Store, StampsOfEarlierQueriesNeverLookCurrentWhenTheQueryCountWrapsAround) {
	// A memory criterion holds while its key is absent, so a stamp that still
	// looked current would make the rule fail on an item of the query before.
	add({number("user_memory", "seen", cm::OPERATOR_GT, "30")});
	cm::criteria_store_sort_rules(*store);
	EXPECT_EQ(query({{cm::CONTEXT_USER_MEMORY, "seen", cm::VALUE_NUMBER, 5, nullptr}}), -1);
	// The next query's count wraps around to that of the query above.
	store->index.epoch = UINT32_MAX;
	EXPECT_EQ(query({}), 0);
	EXPECT_EQ(query({{cm::CONTEXT_USER_MEMORY, "seen", cm::VALUE_NUMBER, 5, nullptr}}), -1);
	EXPECT_EQ(query({}), 0);
}

TEST_F(Store, AStoreNeverSortedFindsNoRule) {
	add({number("user_memory", "m", cm::OPERATOR_GT, "1")});
	add({number("global_context", "z", cm::OPERATOR_EQUAL, "1")});
	EXPECT_EQ(query({{0, "z", cm::VALUE_NUMBER, 1, nullptr}}), -1);
	cm::criteria_store_sort_rules(*store);
	cm::set_random_state(0);
	EXPECT_EQ(query({}), 0);
}

TEST_F(Store, CountsEveryCriterionHandedOverAndParsesValues) {
	add({string("k", cm::OPERATOR_LT, "v"),
	     number("user_memory", "m", cm::OPERATOR_EQUAL, "abc"),
	     {"user_memory", "t", cm::OPERATOR_GT | cm::CRITERION_TIMEDIFF_BIT | cm::CRITERION_STRING_BIT, "30"}});
	EXPECT_EQ(
	    plugin_services::count_lines(
	        "error", "Rule has invalid string operation `LT`. Context `global_context`, string `k`, argument `v`"),
	    1u);
	EXPECT_EQ(store->total_criteria, 3u);
	EXPECT_EQ(store->strings.size, 0u);
	ASSERT_EQ(store->memories[cm::MEMORY_USER_NUMBER].size, 1u);
	EXPECT_EQ(store->memories[cm::MEMORY_USER_NUMBER].data[0].value, 0.0);
	ASSERT_EQ(store->memories[cm::MEMORY_USER_TIMEDIFF].size, 1u);
	EXPECT_EQ(store->memories[cm::MEMORY_USER_TIMEDIFF].data[0].value, 30.0);
	EXPECT_EQ(store->required.data[0], 3u);
	EXPECT_EQ(add({}), 1);
	EXPECT_EQ(store->required.data[1], 255u);
}

} // namespace
