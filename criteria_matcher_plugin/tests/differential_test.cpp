// The plug-in's matcher against two oracles on many random rule sets and
// queries, with the random state kept in step: the plain reference matcher
// (every item against every criterion of every rule) and the earlier
// matcher over the same store (range searches and per-rule counters). Every
// answer, the random pick included, the generator's state after each query
// and the cap line must agree. The generator leans on the cases where a
// candidate-first matcher can go wrong: keys repeated across contexts,
// texts whose hashes collide, NaN, signed zeros and infinities, refused
// criteria, rules of memory criteria only, RAND criteria and queries with
// more qualifying rules than the cap.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/plugin_state.h"
#include "criteria_matcher_plugin/query_matching.h"
#include "criteria_matcher_plugin/tests/plugin_services.h"
#include "criteria_matcher_plugin/tests/reference_matcher.h"
#include "criteria_matcher_plugin/tests/store_driver.h"

namespace cm = criteria_matcher;

namespace {

const char *const CONTEXTS[] = {"global_context", "query_context",  "user_context",
                                "user_memory",    "faction_memory", "other_context"};
// "k127211" and "k1014744" hash alike, as do the keys "k491227" and
// "k1002389" below: the store must treat each pair as one text.
const char *const STRINGS[] = {"a", "b", "calm", "angry", "5", "", "k127211", "k1014744"};
const double NUMBERS[] = {0, 1, 2, 0.5, 0.1, -1, 3.25, 30, 60, 100};
// Besides NaN, the infinities and the signed zeros, values at the edges of
// the rounding to single precision: 2^24 + 1 rounds to 2^24, 1e-46 to 0
// (so OPERATOR_NOT holds for it), and the last values below and above the
// point from which a value rounds to infinity.
const char *const SPECIAL_TEXTS[] = {"nan",   "inf",      "-inf",  "-0",     "0",
                                     "1e300", "16777216", "1e-46", "-1e-46", "3.4028234663853e+38"};
const double SPECIAL_NUMBERS[] = {NAN,
                                  INFINITY,
                                  -INFINITY,
                                  -0.0,
                                  0.0,
                                  1e300,
                                  16777217.0,
                                  1e-46,
                                  -1e-46,
                                  3.4028235677973362e38,
                                  3.4028235677973366e38};
const uint32_t NUM_SPECIAL_TEXTS = sizeof SPECIAL_TEXTS / sizeof SPECIAL_TEXTS[0];
const uint32_t NUM_SPECIAL_NUMBERS = sizeof SPECIAL_NUMBERS / sizeof SPECIAL_NUMBERS[0];

struct Generator {
	std::mt19937 rng;
	explicit Generator(uint32_t seed) : rng(seed) {}
	uint32_t below(uint32_t n) { return uint32_t(rng() % n); }
	bool chance(uint32_t percent) { return below(100) < percent; }

	// A few keys shared by most rules, many rare ones, a colliding pair and
	// the empty key.
	std::string key() {
		if (chance(1))
			return ""; // hashes to 0
		if (chance(3))
			return chance(50) ? "k491227" : "k1002389";
		return chance(70) ? "k" + std::to_string(below(5)) : "rare" + std::to_string(below(40));
	}

	std::string number_text(double v) {
		char buffer[32];
		snprintf(buffer, sizeof buffer, "%.14g", v);
		return buffer;
	}

	reference::Criterion criterion() {
		reference::Criterion c;
		c.context = CONTEXTS[below(6)];
		c.key = key();
		c.op = below(100) < 2 ? 8 + below(3) : below(8);
		c.timediff = chance(40);
		c.is_string = chance(35);
		if (c.is_string)
			c.value = chance(10) ? "12.5" : STRINGS[below(8)];
		else
			c.value = chance(8) ? SPECIAL_TEXTS[below(NUM_SPECIAL_TEXTS)] : number_text(NUMBERS[below(10)]);
		return c;
	}

	reference::Item item(uint32_t memory_bias) {
		reference::Item item;
		item.position = chance(memory_bias) ? 3 + below(2) : below(7);
		item.key = key();
		uint32_t kind = below(10);
		if (kind < 5) {
			item.kind = reference::NUMBER;
			item.number = chance(8) ? SPECIAL_NUMBERS[below(NUM_SPECIAL_NUMBERS)] : NUMBERS[below(10)];
		} else if (kind < 7) {
			item.kind = reference::BOOLEAN;
			item.number = below(2);
		} else {
			item.kind = reference::STRING;
			item.text = STRINGS[below(8)];
		}
		return item;
	}
};

struct StoreFixture : ::testing::Test {
	void SetUp() override { plugin_services::start(); }
	void TearDown() override { plugin_services::stop(); }

	cm::CriteriaStore *create() { return store_driver::create_store(); }
};

size_t cap_lines() { return plugin_services::count_lines("info", "ERROR: Max number of rules hit!"); }

TEST_F(StoreFixture, AgreesWithBothOraclesOnRandomRulesAndQueries) {
	Generator gen(20261226);
	uint32_t queries = 0, answered = 0, capped = 0, repeated = 0, filtered = 0;
	for (int round = 0; round < 1500; ++round) {
		cm::CriteriaStore *store = create();
		ASSERT_NE(store, nullptr);
		reference::Matcher ref;
		// Some rounds are memory-only rule sets, where most rules qualify;
		// some are dialogue-like, where most rules test k0 and k1 for one of
		// a few values, so long posting lists and the equal-value filters
		// take part.
		bool memory_only = gen.chance(10);
		bool dialogue = !memory_only && gen.chance(15);
		uint32_t num_rules = dialogue ? 200 + gen.below(400) : 1 + gen.below(gen.chance(20) ? 150 : 40);
		uint32_t memory_bias = gen.below(60);
		auto add_rules = [&](uint32_t n) {
			for (uint32_t r = 0; r < n; ++r) {
				std::vector<reference::Criterion> criteria(gen.chance(3) ? 13 : gen.below(6));
				for (auto &c : criteria) {
					c = gen.criterion();
					if (memory_only)
						c.context = CONTEXTS[3 + gen.below(2)];
				}
				if (dialogue && gen.chance(90))
					criteria.push_back({"query_context", "k0", cm::OPERATOR_EQUAL, false, true, STRINGS[gen.below(4)]});
				if (dialogue && gen.chance(70))
					criteria.push_back({"query_context", "k1", cm::OPERATOR_EQUAL, false, true, STRINGS[gen.below(3)]});
				ASSERT_EQ(store_driver::add_rule(*store, criteria), ref.add_rule(criteria));
			}
		};
		add_rules(num_rules);
		cm::criteria_store_sort_rules(*store);
		for (uint32_t k = 0; k < store->index.keys.size; ++k)
			filtered += store->index.keys.data[k].equal_filter != cm::NO_POSTING;
		for (int q = 0; q < 12; ++q) {
			if (q == 6 && gen.chance(50)) {
				// Rules added after queries take part after the next sort.
				add_rules(1 + gen.below(10));
				cm::criteria_store_sort_rules(*store);
			}
			std::vector<reference::Item> items(gen.chance(5) ? 100 + gen.below(200) : gen.below(20));
			for (auto &item : items)
				item = gen.item(memory_bias);
			for (const char *key : {"k0", "k1"})
				if (dialogue && gen.chance(85))
					items.push_back({1, key, reference::STRING, 0, STRINGS[gen.below(5)]});
			double game_time = gen.chance(3) ? SPECIAL_NUMBERS[gen.below(NUM_SPECIAL_NUMBERS)] : gen.below(200);
			uint32_t seed = uint32_t(gen.rng());

			ref.random = seed;
			uint32_t candidates = 0;
			int expected = ref.query(items, game_time, &candidates);

			cm::set_random_state(seed);
			size_t lines = cap_lines();
			int old = store_driver::query_old(*store, items, game_time);
			uint32_t old_state = cm::random_state();
			size_t old_lines = cap_lines() - lines;

			cm::set_random_state(seed);
			lines = cap_lines();
			int actual = store_driver::query(*store, items, game_time);
			size_t new_lines = cap_lines() - lines;

			ASSERT_EQ(old, expected) << "round " << round << " query " << q;
			ASSERT_EQ(old_state, ref.random) << "round " << round << " query " << q;
			ASSERT_EQ(actual, expected) << "round " << round << " query " << q;
			ASSERT_EQ(cm::random_state(), ref.random) << "round " << round << " query " << q;
			ASSERT_EQ(new_lines, old_lines) << "round " << round << " query " << q;
			ASSERT_EQ(new_lines, candidates == 64 ? 1u : 0u) << "round " << round << " query " << q;
			++queries;
			answered += expected >= 0;
			capped += candidates == 64;
			for (size_t i = 0; i < items.size() && i < 20; ++i)
				for (size_t j = i + 1; j < items.size() && j < 20; ++j)
					repeated += items[i].key == items[j].key;
		}
		cm::criteria_store_destroy(store);
	}
	// The cases must reach the interesting paths, not only "no rule".
	EXPECT_GT(queries, 15000u);
	EXPECT_GT(answered, queries / 5);
	EXPECT_GT(capped, 10u);
	EXPECT_GT(repeated, queries);
	EXPECT_GT(filtered, 100u);
}

// Hand-made cases for what random rules reach rarely: a failing criterion
// made up for by a key given twice, a refused criterion made up for the same
// way, and RAND criteria of one key on several items in both phases.
TEST_F(StoreFixture, AgreesWithBothOraclesOnCountingTraps) {
	using reference::Criterion;
	using reference::Item;
	const std::vector<std::vector<Criterion>> rules = {
	    // 0: fails on a, holds twice on b given in two contexts.
	    {{"global_context", "a", 0, false, false, "1"}, {"global_context", "b", 0, false, false, "2"}},
	    // 1: the string LT is refused and still counts; b twice makes it up.
	    {{"global_context", "b", 0, false, false, "2"}, {"global_context", "s", 1, false, true, "x"}},
	    // 2: RAND on a number key and on both memory tables of a context.
	    {{"global_context", "r", 7, false, false, "0"},
	     {"user_memory", "m", 7, false, false, "0"},
	     {"user_memory", "m", 7, true, false, "0"}},
	    // 3: memory only, holds when m is absent.
	    {{"user_memory", "m", 2, true, false, "30"}},
	    // 4: an OPERATOR_EQUAL against NaN never holds, NOT_EQUAL always, so
	    // only n given twice lets it qualify.
	    {{"global_context", "n", 0, false, false, "nan"}, {"global_context", "n", 6, false, false, "nan"}},
	    // 5: -0 equals 0.
	    {{"global_context", "z", 0, false, false, "-0"}},
	    // 6: the colliding keys are one key.
	    {{"global_context", "k491227", 0, false, true, "k127211"}},
	    // 7: RAND on both memory tables of a context where the time
	    // difference falls between 0 and 1, so the Timediff draw decides and
	    // must come after the Number table's.
	    {{"global_context", "g", 0, false, false, "1"},
	     {"faction_memory", "w", 7, false, false, "0"},
	     {"faction_memory", "w", 7, true, false, "0"}},
	};
	// Every list full of one key, so each criterion on it counts up to 64 or
	// 128 times and draws that often.
	auto full_lists_of_one_key = [] {
		std::vector<Item> items;
		for (uint32_t i = 0; i < 64; ++i) {
			const uint32_t fact_context = i < 3 ? i : i + 2; // 3 and 4 are memory
			items.push_back({fact_context, "r", reference::NUMBER, (i % 10) / 10.0, ""});
			items.push_back({fact_context, "b", reference::STRING, 0, i % 2 ? "x" : "2"});
		}
		for (uint32_t i = 0; i < 128; ++i)
			items.push_back({3 + i % 2, "m", reference::NUMBER, double(i % 7), ""});
		return items;
	};
	const std::vector<std::vector<Item>> queries = {
	    {{0, "a", reference::NUMBER, 5, ""}, {0, "b", reference::NUMBER, 2, ""}, {1, "b", reference::NUMBER, 2, ""}},
	    {{0, "r", reference::NUMBER, 0.5, ""},
	     {1, "r", reference::NUMBER, 0.9, ""},
	     {3, "m", reference::NUMBER, 0.7, ""},
	     {3, "m", reference::NUMBER, 0.2, ""}},
	    {{0, "n", reference::NUMBER, NAN, ""}, {0, "n", reference::NUMBER, 0, ""}},
	    {{0, "z", reference::NUMBER, 0, ""}, {2, "k1002389", reference::STRING, 0, "k1014744"}},
	    {{0, "g", reference::NUMBER, 1, ""}, {4, "w", reference::NUMBER, 99.5, ""}},
	    {{0, "g", reference::NUMBER, 1, ""},
	     {4, "w", reference::NUMBER, 99.5, ""},
	     {4, "w", reference::NUMBER, 99.25, ""}},
	    {},
	    full_lists_of_one_key(),
	};
	cm::CriteriaStore *store = create();
	ASSERT_NE(store, nullptr);
	reference::Matcher ref;
	for (const auto &rule : rules)
		ASSERT_EQ(store_driver::add_rule(*store, rule), ref.add_rule(rule));
	cm::criteria_store_sort_rules(*store);
	uint32_t answers = 0;
	for (uint32_t seed = 0; seed < 2000; ++seed) {
		for (size_t q = 0; q < queries.size(); ++q) {
			ref.random = seed * 2654435761u;
			int expected = ref.query(queries[q], 100);
			cm::set_random_state(seed * 2654435761u);
			ASSERT_EQ(store_driver::query_old(*store, queries[q], 100), expected) << seed << " " << q;
			cm::set_random_state(seed * 2654435761u);
			ASSERT_EQ(store_driver::query(*store, queries[q], 100), expected) << seed << " " << q;
			ASSERT_EQ(cm::random_state(), ref.random) << seed << " " << q;
			answers |= expected >= 0 ? 1u << expected : 0u;
		}
	}
	// Every rule is picked at some point.
	EXPECT_EQ(answers, 0xffu);
	cm::criteria_store_destroy(store);
}

} // namespace
