// The rule plug-in's earlier matcher, kept for the benchmark's baseline and
// as the differential test's second oracle: per query it binary-searches
// each item's key in the store's key-sorted tables, bumps a counter per
// rule for every criterion that holds, walks the memory tables for absent
// keys and compares every rule's counter. It reads the store's flat tables
// only, so it answers for the same sorted store as the plug-in's matcher.
#pragma once

#include <math.h>
#include <string.h>

#include <algorithm>

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/plugin_state.h"
#include "criteria_matcher_plugin/query_matching.h"

namespace old_matcher {

namespace cm = criteria_matcher;

struct Range {
	uint32_t begin, end;
};

template <typename T> Range find_range(const plugin_foundation::Array<T> &table, uint32_t key_hash) {
	const T *first = table.data;
	const T *last = table.data + table.size;
	const T *lo = std::lower_bound(first, last, key_hash, [](const T &c, uint32_t k) { return c.key_hash < k; });
	const T *hi = lo;
	while (hi != last && hi->key_hash == key_hash)
		++hi;
	return Range{uint32_t(lo - first), uint32_t(hi - first)};
}

// The criteria of one key's range that hold for a query value, in runs of
// one operator.
template <typename C> void count_holding(uint32_t *counters, const C *c, const C *last, double q) {
	while (c != last) {
		const uint32_t op = c->op;
		const C *run_end = c + 1;
		while (run_end != last && run_end->op == op)
			++run_end;
		switch (op) {
		case cm::OPERATOR_EQUAL:
			for (; c != run_end; ++c)
				counters[c->rule] += q == c->value;
			break;
		case cm::OPERATOR_LT:
			for (; c != run_end; ++c)
				counters[c->rule] += q < c->value;
			break;
		case cm::OPERATOR_GT:
			for (; c != run_end; ++c)
				counters[c->rule] += q > c->value;
			break;
		case cm::OPERATOR_NOT:
			for (; c != run_end; ++c)
				counters[c->rule] += q == 0;
			break;
		case cm::OPERATOR_LTEQ:
			for (; c != run_end; ++c)
				counters[c->rule] += q <= c->value;
			break;
		case cm::OPERATOR_GTEQ:
			for (; c != run_end; ++c)
				counters[c->rule] += q >= c->value;
			break;
		case cm::OPERATOR_NOT_EQUAL:
			for (; c != run_end; ++c)
				counters[c->rule] += q != c->value;
			break;
		default:
			for (; c != run_end; ++c)
				counters[c->rule] += cm::compare_values(op, q, c->value);
			break;
		}
	}
}

/// The earlier database_iterate_query_opt over the same lists: the picked
/// rule or -1, drawing from the plug-in's generator and logging the cap line
/// as the plug-in does.
inline int32_t iterate_query(const cm::CriteriaStore &store, const cm::QueryItem *strings, uint32_t num_strings,
                             const cm::QueryItem *numbers, uint32_t num_numbers, const cm::QueryItem *memories,
                             uint32_t num_memories, double game_time) {
	const uint32_t num_rules = cm::criteria_store_rule_count(store);
	uint32_t counters[cm::MAX_RULES];
	memset(counters, 0, sizeof(uint32_t) * num_rules);
	struct FoundRanges {
		Range ranges[cm::MAX_MEMORY_ITEMS];
		uint32_t count;
	} found[cm::NUM_MEMORY_TABLES];
	for (auto &f : found)
		f.count = 0;

	for (uint32_t i = 0; i < num_strings; ++i) {
		Range r = find_range(store.strings, strings[i].key_hash);
		uint32_t value_hash = cm::item_value_hash(strings[i]);
		for (uint32_t k = r.begin; k < r.end; ++k) {
			const cm::StringCriterion &c = store.strings.data[k];
			bool equal = c.value_hash == value_hash;
			if (cm::string_is_equal(c) ? equal : !equal)
				++counters[cm::string_rule(c)];
		}
	}
	for (uint32_t i = 0; i < num_numbers; ++i) {
		Range r = find_range(store.numbers, numbers[i].key_hash);
		count_holding(counters, store.numbers.data + r.begin, store.numbers.data + r.end, numbers[i].value);
	}
	for (uint32_t i = 0; i < num_memories; ++i) {
		const cm::QueryItem &item = memories[i];
		uint32_t first_table =
		    cm::item_position(item) == cm::CONTEXT_FACTION_MEMORY ? cm::MEMORY_FACTION_NUMBER : cm::MEMORY_USER_NUMBER;
		for (uint32_t t = first_table; t < first_table + 2; ++t) {
			Range r = find_range(store.memories[t], item.key_hash);
			if (r.begin == r.end)
				continue;
			FoundRanges &f = found[t];
			if (f.count < cm::MAX_MEMORY_ITEMS)
				f.ranges[f.count++] = r;
			double value = cm::MEMORY_TABLE_IS_TIMEDIFF[t] ? game_time - item.value : item.value;
			const cm::MemoryCriterion *table = store.memories[t].data;
			count_holding(counters, table + r.begin, table + r.end, value);
		}
	}
	for (uint32_t t = 0; t < cm::NUM_MEMORY_TABLES; ++t) {
		const cm::MemoryCriterion *table = store.memories[t].data;
		const uint32_t size = store.memories[t].size;
		uint32_t cursor = 0;
		const FoundRanges &f = found[t];
		for (uint32_t k = 0; k <= f.count; ++k) {
			uint32_t stop = k < f.count ? f.ranges[k].begin : size;
			for (; cursor < stop; ++cursor)
				++counters[table[cursor].rule];
			if (k < f.count && f.ranges[k].end > cursor)
				cursor = f.ranges[k].end;
		}
	}
	uint32_t candidates[cm::MAX_CANDIDATES];
	uint32_t num_candidates = 0;
	for (uint32_t rule = 0; rule < num_rules; ++rule) {
		if (counters[rule] != store.required.data[rule])
			continue;
		candidates[num_candidates++] = rule;
		if (num_candidates == cm::MAX_CANDIDATES) {
			cm::log_line(plugin_foundation::LOG_INFO, "ERROR: Max number of rules hit!");
			break;
		}
	}
	if (num_candidates == 0)
		return -1;
	double f = double(cm::random_draw()) / 4294967296.0;
	return int32_t(candidates[uint32_t(floor(double(num_candidates) * f))]);
}

} // namespace old_matcher
