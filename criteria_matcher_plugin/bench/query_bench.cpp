// The cost of one query against a full store, beside the plain reference
// matcher of the differential test on the same rules and queries: the
// store's matching alone (items already read), and iterate_query whole
// through a real Lua state.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/lua_criteria_matcher.h"
#include "criteria_matcher_plugin/plugin_state.h"
#include "criteria_matcher_plugin/query_matching.h"
#include "criteria_matcher_plugin/tests/plugin_services.h"
#include "criteria_matcher_plugin/tests/reference_matcher.h"
#include "criteria_matcher_plugin/tests/store_driver.h"

namespace cm = criteria_matcher;

namespace {

const char *const FACTS[] = {"global_context", "query_context", "user_context"};

// A dialogue-like mix: every rule names the concept and most the speaker,
// some a few common facts, and the rest rare facts and memories.
struct Workload {
	std::vector<std::vector<reference::Criterion>> rules;
	std::vector<std::vector<reference::Item>> queries;
};

std::string num(double v) {
	char b[32];
	snprintf(b, sizeof b, "%.14g", v);
	return b;
}

Workload make_workload(uint32_t num_rules, uint32_t num_items) {
	std::mt19937 rng(4242);
	auto below = [&](uint32_t n) { return uint32_t(rng() % n); };
	Workload w;
	for (uint32_t r = 0; r < num_rules; ++r) {
		std::vector<reference::Criterion> c;
		uint32_t n = 1 + below(12);
		c.push_back(
		    {"query_context", "concept", cm::OPERATOR_EQUAL, false, true, "concept" + std::to_string(below(8))});
		if (c.size() < n && below(10) < 9)
			c.push_back(
			    {"query_context", "speaker", cm::OPERATOR_EQUAL, false, true, "speaker" + std::to_string(below(16))});
		while (c.size() < n) {
			uint32_t kind = below(10);
			if (kind < 3)
				c.push_back({FACTS[below(3)], "common" + std::to_string(below(6)), uint32_t(1 + below(5)), false, false,
				             num(below(10))});
			else if (kind < 6)
				c.push_back({FACTS[below(3)], "rare" + std::to_string(below(400)), uint32_t(below(2) ? 0 : 6), false,
				             true, "v" + std::to_string(below(3))});
			else if (kind < 8)
				c.push_back({"user_memory", "said" + std::to_string(below(200)), cm::OPERATOR_GT, true, false,
				             num(30 + below(60))});
			else if (kind < 9)
				c.push_back({"faction_memory", "event" + std::to_string(below(50)), cm::OPERATOR_LT, false, false,
				             num(below(5))});
			else
				c.push_back({"global_context", "chance", cm::OPERATOR_RAND, false, false, "0"});
		}
		w.rules.push_back(c);
	}
	for (int q = 0; q < 64; ++q) {
		std::vector<reference::Item> items;
		items.push_back({1, "concept", reference::STRING, 0, "concept" + std::to_string(below(8))});
		items.push_back({1, "speaker", reference::STRING, 0, "speaker" + std::to_string(below(16))});
		items.push_back({0, "chance", reference::NUMBER, 0.7, ""});
		for (uint32_t i = 0; i < 6 && items.size() < num_items; ++i)
			items.push_back({0, "common" + std::to_string(i), reference::NUMBER, double(below(10)), ""});
		while (items.size() < num_items) {
			uint32_t kind = below(4);
			if (kind == 0)
				items.push_back(
				    {2, "rare" + std::to_string(below(400)), reference::STRING, 0, "v" + std::to_string(below(3))});
			else if (kind == 1)
				items.push_back({2, "unused" + std::to_string(below(20)), reference::NUMBER, 1, ""});
			else if (kind == 2)
				items.push_back({3, "said" + std::to_string(below(200)), reference::NUMBER, double(below(100)), ""});
			else
				items.push_back({4, "event" + std::to_string(below(50)), reference::NUMBER, double(below(8)), ""});
		}
		w.queries.push_back(items);
	}
	return w;
}

cm::CriteriaStore *build_store(const Workload &w) {
	cm::CriteriaStore *store = store_driver::create_store();
	for (const auto &rule : w.rules)
		store_driver::add_rule(*store, rule);
	cm::criteria_store_sort_rules(*store);
	return store;
}

int query_store(cm::CriteriaStore &store, const std::vector<reference::Item> &items) {
	return store_driver::query(store, items, 100.0);
}

struct Services {
	Services() { plugin_services::start(); }
	~Services() { plugin_services::stop(); }
};

Services &services() {
	static Services s;
	return s;
}

void BM_Store(benchmark::State &state) {
	services();
	Workload w = make_workload(uint32_t(state.range(0)), uint32_t(state.range(1)));
	cm::CriteriaStore *store = build_store(w);
	// The two matchers agree on these queries (the differential test's
	// claim, checked once more on this workload).
	reference::Matcher ref;
	for (const auto &rule : w.rules)
		ref.add_rule(rule);
	uint64_t hits = 0;
	for (size_t q = 0; q < w.queries.size(); ++q) {
		cm::set_random_state(uint32_t(q));
		ref.random = uint32_t(q);
		std::vector<reference::Item> items = w.queries[q];
		int expected = ref.query(items, 100.0);
		if (query_store(*store, items) != expected) {
			state.SkipWithError("the store and the reference disagree");
			break;
		}
		hits += expected >= 0;
	}
	size_t q = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(query_store(*store, w.queries[q]));
		q = (q + 1) % w.queries.size();
	}
	state.counters["answered"] = double(hits) / double(w.queries.size());
	cm::criteria_store_destroy(store);
}

void BM_Reference(benchmark::State &state) {
	Workload w = make_workload(uint32_t(state.range(0)), uint32_t(state.range(1)));
	reference::Matcher ref;
	for (const auto &rule : w.rules)
		ref.add_rule(rule);
	size_t q = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(ref.query(w.queries[q], 100.0));
		q = (q + 1) % w.queries.size();
	}
}

// iterate_query as a script calls it: the contexts are Lua tables.
void BM_LuaIterateQuery(benchmark::State &state) {
	services();
	Workload w = make_workload(uint32_t(state.range(0)), uint32_t(state.range(1)));
	lua_State *L = luaL_newstate();
	test_engine::set_lua_state(L);
	cm::register_lua_criteria_matcher(*plugin_foundation::api_registry().lua);
	test_engine::set_lua_state(nullptr);
	lua_getglobal(L, "CriteriaMatcher");
	int module = lua_gettop(L);
	lua_getfield(L, module, "initialize");
	lua_call(L, 0, 1);
	int store = lua_gettop(L);
	for (const auto &rule : w.rules) {
		lua_getfield(L, module, "add_rule");
		lua_pushvalue(L, store);
		lua_pushstring(L, "rule");
		lua_pushinteger(L, lua_Integer(rule.size()));
		lua_createtable(L, int(rule.size()), 0);
		for (size_t i = 0; i < rule.size(); ++i) {
			const auto &c = rule[i];
			lua_createtable(L, 5, 0);
			lua_pushstring(L, c.context.c_str());
			lua_rawseti(L, -2, 1);
			lua_pushstring(L, c.key.c_str());
			lua_rawseti(L, -2, 2);
			lua_pushinteger(L, c.op);
			lua_rawseti(L, -2, 3);
			if (c.is_string)
				lua_pushstring(L, c.value.c_str());
			else
				lua_pushnumber(L, strtod(c.value.c_str(), nullptr));
			lua_rawseti(L, -2, 4);
			lua_pushboolean(L, c.timediff);
			lua_rawseti(L, -2, 5);
			lua_rawseti(L, -2, int(i + 1));
		}
		lua_call(L, 4, 1);
		lua_pop(L, 1);
	}
	lua_getfield(L, module, "sort_rules");
	lua_pushvalue(L, store);
	lua_call(L, 1, 0);
	// One contexts array per query: global, query, user, user memory, faction memory.
	lua_createtable(L, int(w.queries.size()), 0);
	int queries = lua_gettop(L);
	for (size_t q = 0; q < w.queries.size(); ++q) {
		lua_createtable(L, 5, 0);
		for (int p = 1; p <= 5; ++p) {
			lua_newtable(L);
			lua_rawseti(L, -2, p);
		}
		for (const auto &item : w.queries[q]) {
			lua_rawgeti(L, -1, int(item.position + 1));
			if (item.kind == reference::STRING)
				lua_pushstring(L, item.text.c_str());
			else
				lua_pushnumber(L, item.number);
			lua_setfield(L, -2, item.key.c_str());
			lua_pop(L, 1);
		}
		lua_rawseti(L, queries, int(q + 1));
	}
	lua_getfield(L, module, "iterate_query");
	int iterate = lua_gettop(L);
	size_t q = 0;
	for (auto _ : state) {
		lua_pushvalue(L, iterate);
		lua_pushvalue(L, store);
		lua_rawgeti(L, queries, int(q + 1));
		lua_pushnumber(L, 100.0);
		lua_call(L, 3, 1);
		lua_pop(L, 1);
		q = (q + 1) % w.queries.size();
	}
	lua_getfield(L, module, "destroy");
	lua_pushvalue(L, store);
	lua_call(L, 1, 0);
	lua_close(L);
}

void sizes(benchmark::internal::Benchmark *b) {
	for (int rules : {256, 1024, 4096})
		for (int items : {10, 30, 60})
			b->Args({rules, items});
	b->ArgNames({"rules", "items"});
}

BENCHMARK(BM_Store)->Apply(sizes);
BENCHMARK(BM_Reference)->Apply(sizes);
BENCHMARK(BM_LuaIterateQuery)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
