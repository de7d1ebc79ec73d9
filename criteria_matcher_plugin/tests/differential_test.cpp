// The store and its matching against the plain reference matcher on many
// random rule sets and queries with the random state kept in step: every
// answer, the random pick included, and the generator's state after each
// query must agree.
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
const char *const STRINGS[] = {"a", "b", "calm", "angry", "5", ""};
const double NUMBERS[] = {0, 1, 2, 0.5, 0.1, -1, 3.25, 30, 60, 100};

struct Generator {
	std::mt19937 rng;
	explicit Generator(uint32_t seed) : rng(seed) {}
	uint32_t below(uint32_t n) { return uint32_t(rng() % n); }
	bool chance(uint32_t percent) { return below(100) < percent; }

	// A few keys shared by most rules, many rare ones.
	std::string key() { return chance(70) ? "k" + std::to_string(below(5)) : "rare" + std::to_string(below(40)); }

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
		c.value = c.is_string ? (chance(10) ? "12.5" : STRINGS[below(6)]) : number_text(NUMBERS[below(10)]);
		return c;
	}

	reference::Item item(uint32_t memory_bias) {
		reference::Item item;
		item.position = chance(memory_bias) ? 3 + below(2) : below(7);
		item.key = key();
		uint32_t kind = below(10);
		if (kind < 5) {
			item.kind = reference::NUMBER;
			item.number = chance(5) ? NAN : NUMBERS[below(10)];
		} else if (kind < 7) {
			item.kind = reference::BOOLEAN;
			item.number = below(2);
		} else {
			item.kind = reference::STRING;
			item.text = STRINGS[below(6)];
		}
		return item;
	}
};

struct StoreFixture : ::testing::Test {
	void SetUp() override { plugin_services::start(); }
	void TearDown() override { plugin_services::stop(); }

	cm::CriteriaStore *create() { return store_driver::create_store(); }
};

TEST_F(StoreFixture, AgreesWithReferenceOnRandomRulesAndQueries) {
	Generator gen(20261226);
	uint32_t queries = 0, answered = 0, capped = 0;
	for (int round = 0; round < 1500; ++round) {
		cm::CriteriaStore *store = create();
		ASSERT_NE(store, nullptr);
		reference::Matcher ref;
		// Some rounds are memory-only rule sets, where most rules qualify.
		bool memory_only = gen.chance(10);
		uint32_t num_rules = 1 + gen.below(gen.chance(20) ? 150 : 40);
		uint32_t memory_bias = gen.below(60);
		auto add_rules = [&](uint32_t n) {
			for (uint32_t r = 0; r < n; ++r) {
				std::vector<reference::Criterion> criteria(gen.chance(3) ? 13 : gen.below(6));
				for (auto &c : criteria) {
					c = gen.criterion();
					if (memory_only)
						c.context = CONTEXTS[3 + gen.below(2)];
				}
				ASSERT_EQ(store_driver::add_rule(*store, criteria), ref.add_rule(criteria));
			}
		};
		add_rules(num_rules);
		cm::criteria_store_sort_rules(*store);
		for (int q = 0; q < 12; ++q) {
			if (q == 6 && gen.chance(50)) {
				// Rules added after queries must not be hidden by the cache.
				add_rules(1 + gen.below(10));
				cm::criteria_store_sort_rules(*store);
			}
			std::vector<reference::Item> items(gen.chance(5) ? 100 + gen.below(200) : gen.below(20));
			for (auto &item : items)
				item = gen.item(memory_bias);
			double game_time = gen.below(200);
			uint32_t seed = uint32_t(gen.rng());
			cm::set_random_state(seed);
			ref.random = seed;
			uint32_t candidates = 0;
			int expected = ref.query(items, game_time, &candidates);
			int actual = store_driver::query(*store, items, game_time);
			ASSERT_EQ(actual, expected) << "round " << round << " query " << q;
			ASSERT_EQ(cm::random_state(), ref.random) << "round " << round << " query " << q;
			++queries;
			answered += expected >= 0;
			capped += candidates == 64;
		}
		cm::criteria_store_destroy(store);
	}
	// The cases must reach the interesting paths, not only "no rule".
	EXPECT_GT(queries, 15000u);
	EXPECT_GT(answered, queries / 5);
	EXPECT_GT(capped, 10u);
}

} // namespace
