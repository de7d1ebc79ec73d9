// The cost of one query against a full store, beside two baselines on the
// same rules and queries: the earlier matcher (range searches and per-rule
// counters, tests/old_matcher.h) and the plain reference matcher of the
// differential test. Measured are the store's matching alone (items from
// C++ records) and iterate_query whole through a real Lua state, for the
// earlier matcher with its own context walk (every position up to the
// length, texts hashed after strlen) as the plug-in had it.
#include <benchmark/benchmark.h>

#include <stdio.h>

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
#include "criteria_matcher_plugin/tests/old_matcher.h"
#include "criteria_matcher_plugin/tests/plugin_services.h"
#include "criteria_matcher_plugin/tests/reference_matcher.h"
#include "criteria_matcher_plugin/tests/store_driver.h"

namespace cm = criteria_matcher;

namespace {

// add_criterion stores no context for fact criteria, so which of these three names a rule draws
// leaves the string and number tables unchanged.
const char *const FACTS[] = {"global_context", "query_context", "user_context"};

// A dialogue-like mix: every rule names the concept and most the speaker,
// some a few common facts, and the rest rare facts and memories.
struct Workload {
	std::vector<std::vector<reference::Criterion>> rules;
	std::vector<std::vector<reference::Item>> queries;
};

// Whole values print without a point or exponent, so 30 becomes "30", and at 14 significant digits
// even the longest double fits the 32 bytes.
std::string num(double v) {
	char b[32];
	snprintf(b, sizeof b, "%.14g", v);
	return b;
}

// The fixed seed gives the same workload for the same two sizes, so every benchmark at one size
// measures the same rules and queries. Rules are drawn first from the one generator, so a draw
// added or removed there changes every query too. A query has at least its three fixed items, even
// for a smaller num_items.
Workload make_workload(uint32_t num_rules, uint32_t num_items) {
	std::mt19937 rng(4242);
	auto below = [&](uint32_t n) { return uint32_t(rng() % n); };
	Workload w;
	for (uint32_t r = 0; r < num_rules; ++r) {
		std::vector<reference::Criterion> c;
		// The target size is 1 to 12 criteria. A rule that draws 1 has the concept alone, because
		// the speaker and the loop below both require c.size() < n.
		uint32_t n = 1 + below(12);
		c.push_back(
		    {"query_context", "concept", cm::OPERATOR_EQUAL, false, true, "concept" + std::to_string(below(8))});
		if (c.size() < n && below(10) < 9)
			c.push_back(
			    {"query_context", "speaker", cm::OPERATOR_EQUAL, false, true, "speaker" + std::to_string(below(16))});
		while (c.size() < n) {
			// Out of ten draws, three go to common numbers (operators 1 to 5, LT to GTEQ), three
			// to rare strings, two to user memory, one to faction memory and one to RAND. Rare
			// strings use operator 0 or 6, the only two add_criterion keeps for strings. A key can
			// be drawn twice for one rule.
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
		// Item positions are zero-based and follow ContextIndex: 0 global, 1 query, 2 user, 3 user
		// memory, 4 faction memory.
		items.push_back({1, "concept", reference::STRING, 0, "concept" + std::to_string(below(8))});
		items.push_back({1, "speaker", reference::STRING, 0, "speaker" + std::to_string(below(16))});
		items.push_back({0, "chance", reference::NUMBER, 0.7, ""});
		// From 9 items up, a query holds all six common facts beside the three fixed items; a
		// 10-item query then has room for one random item.
		for (uint32_t i = 0; i < 6 && items.size() < num_items; ++i)
			items.push_back({0, "common" + std::to_string(i), reference::NUMBER, double(below(10)), ""});
		// Each kind fills about a quarter of the rest. No rule names an "unused" key, so those
		// items measure lookups that find nothing. Keys are not kept unique within a query.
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

// The sort has to come after the last add_rule, since queries read only the index it builds. The
// caller owns the store and passes it to criteria_store_destroy.
cm::CriteriaStore *build_store(const Workload &w) {
	cm::CriteriaStore *store = store_driver::create_store();
	for (const auto &rule : w.rules)
		store_driver::add_rule(*store, rule);
	cm::criteria_store_sort_rules(*store);
	return store;
}

// This and query_store_old share one signature so that either can be the template argument of
// BM_Matching; both fix the game time at 100.
int query_store(cm::CriteriaStore &store, const std::vector<reference::Item> &items) {
	return store_driver::query(store, items, 100.0);
}

int query_store_old(cm::CriteriaStore &store, const std::vector<reference::Item> &items) {
	return store_driver::query_old(store, items, 100.0);
}

struct Services {
	Services() { plugin_services::start(); }
	~Services() { plugin_services::stop(); }
};

Services &services() {
	// Started on the first call and stopped at program exit, so benchmarks run one after another
	// share a single start.
	static Services s;
	return s;
}

// The three matchers agree on these queries (the differential test's claim,
// checked once more on this workload); false after SkipWithError.
bool agree(benchmark::State &state, const Workload &w, cm::CriteriaStore &store, uint64_t &hits) {
	reference::Matcher ref;
	for (const auto &rule : w.rules)
		ref.add_rule(rule);
	hits = 0;
	for (size_t q = 0; q < w.queries.size(); ++q) {
		// Each matcher gets the same seed just before it runs, so its RAND criteria start from the
		// same draw. Without the second set_random_state the store would carry on from where the
		// earlier matcher stopped, and the answers could differ by chance.
		ref.random = uint32_t(q);
		int expected = ref.query(w.queries[q], 100.0);
		cm::set_random_state(uint32_t(q));
		int old = query_store_old(store, w.queries[q]);
		cm::set_random_state(uint32_t(q));
		if (query_store(store, w.queries[q]) != expected || old != expected) {
			state.SkipWithError("the matchers disagree");
			return false;
		}
		// A negative answer means no rule matched; index 0 is a real rule and counts as a hit.
		hits += expected >= 0;
	}
	return true;
}

template <int (*query)(cm::CriteriaStore &, const std::vector<reference::Item> &)>
void BM_Matching(benchmark::State &state) {
	// The services have to run before the store is built.
	services();
	Workload w = make_workload(uint32_t(state.range(0)), uint32_t(state.range(1)));
	cm::CriteriaStore *store = build_store(w);
	uint64_t hits = 0;
	// The agreement check runs before the timed loop and so adds nothing to the measurement. When
	// it fails, the loop is skipped but the store is still destroyed below.
	if (agree(state, w, *store, hits)) {
		size_t q = 0;
		for (auto _ : state) {
			// DoNotOptimize keeps the compiler from dropping a query whose answer nobody reads.
			// The random state is not reseeded here, so RAND draws run on from one query to the
			// next.
			benchmark::DoNotOptimize(query(*store, w.queries[q]));
			q = (q + 1) % w.queries.size();
		}
		// The share of the 64 queries that found a rule: 48 hits would show as 0.75.
		state.counters["answered"] = double(hits) / double(w.queries.size());
	}
	cm::criteria_store_destroy(store);
}

void BM_Store(benchmark::State &state) { BM_Matching<query_store>(state); }
void BM_StoreEarlier(benchmark::State &state) { BM_Matching<query_store_old>(state); }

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

// iterate_query as the plug-in had it before the rule index, registered
// beside the module's own: every context position up to the length, each
// text hashed by hash_text, the earlier matcher.
int iterate_query_earlier(lua_State *L) {
	cm::CriteriaStore *store = static_cast<cm::CriteriaStore *>(lua_touserdata(L, 1));
	cm::PluginState &s = cm::plugin_state();
	cm::QueryLists lists;
	cm::query_begin(lists, s.string_items, s.number_items, s.memory_items);
	size_t length = lua_objlen(L, 2);
	for (size_t position = 1; position <= length; ++position) {
		// Reads without metamethods. An entry that is no table is skipped, and the pop at the end
		// of the loop removes it either way.
		lua_rawgeti(L, 2, int(position));
		if (lua_istable(L, -1)) {
			lua_pushnil(L);
			while (lua_next(L, -2)) {
				// Only true string keys may reach lua_tostring: it converts a number key in place,
				// which would confuse the following lua_next.
				if (lua_type(L, -2) == LUA_TSTRING) {
					const char *key = lua_tostring(L, -2);
					// Lua arrays start at 1 and ContextIndex at 0, so array position 2 becomes 1,
					// the query context.
					uint32_t p = uint32_t(position - 1);
					switch (lua_type(L, -1)) {
					case LUA_TNUMBER:
						cm::query_add_item(lists, p, key, cm::VALUE_NUMBER, lua_tonumber(L, -1), nullptr);
						break;
					case LUA_TSTRING:
						cm::query_add_item(lists, p, key, cm::VALUE_STRING, 0, lua_tostring(L, -1));
						break;
					case LUA_TBOOLEAN:
						cm::query_add_item(lists, p, key, cm::VALUE_BOOLEAN, lua_toboolean(L, -1), nullptr);
						break;
					default:
						break;
					}
				}
				// Pops the value only; lua_next needs the key left on the stack to find the next
				// pair.
				lua_pop(L, 1);
			}
		}
		lua_pop(L, 1);
	}
	double game_time = lua_tonumber(L, 3);
	cm::query_finish(lists);
	int32_t rule = old_matcher::iterate_query(*store, lists.strings, lists.num_strings, lists.numbers,
	                                          lists.num_numbers, lists.memories, lists.num_memories, game_time);
	// Returning no results makes lua_call pad with nil, which LuaWorkload::call reads as -1.
	if (rule < 0)
		return 0;
	lua_pushinteger(L, rule);
	return 1;
}

// A Lua state with the module, one store of the workload's rules and one
// contexts array per query, as a script builds them.
struct LuaWorkload {
	lua_State *L;
	// Absolute stack slots. The three values stay on the stack for the life of the object, so code
	// using L must leave everything below its own pushes in place.
	int module, store, queries;

	explicit LuaWorkload(const Workload &w) {
		L = luaL_newstate();
		// The state is set only around the registration and cleared right after it.
		test_engine::set_lua_state(L);
		cm::register_lua_criteria_matcher(*plugin_foundation::api_registry().lua);
		test_engine::set_lua_state(nullptr);
		lua_getglobal(L, "CriteriaMatcher");
		module = lua_gettop(L);
		lua_pushcfunction(L, iterate_query_earlier);
		lua_setfield(L, module, "iterate_query_earlier");
		lua_getfield(L, module, "initialize");
		lua_call(L, 0, 1);
		store = lua_gettop(L);
		for (const auto &rule : w.rules) {
			lua_getfield(L, module, "add_rule");
			lua_pushvalue(L, store);
			lua_pushstring(L, "rule");
			lua_pushinteger(L, lua_Integer(rule.size()));
			lua_createtable(L, int(rule.size()), 0);
			for (size_t i = 0; i < rule.size(); ++i) {
				// Each criterion becomes an array of five: context, key, operator, value,
				// time-difference flag.
				const auto &c = rule[i];
				lua_createtable(L, 5, 0);
				lua_pushstring(L, c.context.c_str());
				lua_rawseti(L, -2, 1);
				lua_pushstring(L, c.key.c_str());
				lua_rawseti(L, -2, 2);
				lua_pushinteger(L, c.op);
				lua_rawseti(L, -2, 3);
				// The Lua type of the value carries is_string: text stays a string, while "30"
				// goes in as the number 30.
				if (c.is_string)
					lua_pushstring(L, c.value.c_str());
				else
					lua_pushnumber(L, strtod(c.value.c_str(), nullptr));
				lua_rawseti(L, -2, 4);
				lua_pushboolean(L, c.timediff);
				lua_rawseti(L, -2, 5);
				// The finished criterion is on top and the rule's array just below it, hence index
				// -2.
				lua_rawseti(L, -2, int(i + 1));
			}
			lua_call(L, 4, 1);
			lua_pop(L, 1);
		}
		// Has to follow the last add_rule and precede the first query, as in build_store.
		lua_getfield(L, module, "sort_rules");
		lua_pushvalue(L, store);
		lua_call(L, 1, 0);
		// One contexts array per query: global, query, user, user memory, faction memory.
		lua_createtable(L, int(w.queries.size()), 0);
		queries = lua_gettop(L);
		for (size_t q = 0; q < w.queries.size(); ++q) {
			lua_createtable(L, 5, 0);
			// All five positions get a table, even an empty one. A nil among them would make the
			// length read by lua_objlen unreliable, and the fill below expects a table at every
			// position.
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
				// A key drawn twice for one position overwrites the first value, so a Lua query
				// can hold fewer items than the same query in C++.
				lua_setfield(L, -2, item.key.c_str());
				lua_pop(L, 1);
			}
			lua_rawseti(L, queries, int(q + 1));
		}
	}

	~LuaWorkload() {
		// The store goes back through the module while the Lua state is still open, because both
		// the function and the store value live in that state.
		lua_getfield(L, module, "destroy");
		lua_pushvalue(L, store);
		lua_call(L, 1, 0);
		lua_close(L);
	}

	// The function's answer to query q (1-based), -1 for none.
	int call(int function, size_t q) {
		lua_pushvalue(L, function);
		lua_pushvalue(L, store);
		lua_rawgeti(L, queries, int(q));
		lua_pushnumber(L, 100.0);
		lua_call(L, 3, 1);
		int rule = lua_isnumber(L, -1) ? int(lua_tointeger(L, -1)) : -1;
		lua_pop(L, 1);
		return rule;
	}
};

// Checks both functions on every query before timing the one named. Returning early on a mismatch
// is enough cleanup, since the LuaWorkload destructor frees the store and the state.
void lua_iterate(benchmark::State &state, const char *function_name) {
	services();
	Workload w = make_workload(uint32_t(state.range(0)), uint32_t(state.range(1)));
	LuaWorkload lua(w);
	lua_State *L = lua.L;
	lua_getfield(L, lua.module, "iterate_query");
	int current = lua_gettop(L);
	lua_getfield(L, lua.module, "iterate_query_earlier");
	int earlier = lua_gettop(L);
	for (size_t q = 1; q <= w.queries.size(); ++q) {
		cm::set_random_state(uint32_t(q));
		int expected = lua.call(earlier, q);
		cm::set_random_state(uint32_t(q));
		if (lua.call(current, q) != expected) {
			state.SkipWithError("iterate_query and the earlier matcher disagree");
			return;
		}
	}
	lua_getfield(L, lua.module, function_name);
	int function = lua_gettop(L);
	size_t q = 0;
	for (auto _ : state) {
		// The same pushes as LuaWorkload::call, without reading the answer; their cost is part of
		// the measured time. The pop keeps the stack level, which would otherwise grow by one slot
		// per iteration.
		lua_pushvalue(L, function);
		lua_pushvalue(L, lua.store);
		lua_rawgeti(L, lua.queries, int(q + 1));
		lua_pushnumber(L, 100.0);
		lua_call(L, 3, 1);
		lua_pop(L, 1);
		q = (q + 1) % w.queries.size();
	}
}

void BM_LuaIterateQuery(benchmark::State &state) { lua_iterate(state, "iterate_query"); }
void BM_LuaIterateQueryEarlier(benchmark::State &state) { lua_iterate(state, "iterate_query_earlier"); }

// Gives nine runs per benchmark, three rule counts by three item counts. The order of Args is what
// range(0) and range(1) read.
void sizes(benchmark::internal::Benchmark *b) {
	for (int rules : {256, 1024, 4096})
		for (int items : {10, 30, 60})
			b->Args({rules, items});
	b->ArgNames({"rules", "items"});
}

BENCHMARK(BM_Store)->Apply(sizes);
BENCHMARK(BM_StoreEarlier)->Apply(sizes);
BENCHMARK(BM_Reference)->Apply(sizes);
BENCHMARK(BM_LuaIterateQuery)->Apply(sizes);
BENCHMARK(BM_LuaIterateQueryEarlier)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
