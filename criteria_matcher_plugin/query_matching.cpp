#include "criteria_matcher_plugin/query_matching.h"

#include <float.h>
#include <math.h>

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/debug_output.h"
#include "criteria_matcher_plugin/murmur_hash2.h"
#include "criteria_matcher_plugin/plugin_state.h"

namespace criteria_matcher {

using plugin_foundation::LOG_ERROR;
using plugin_foundation::LOG_INFO;

namespace {

double string_value(uint32_t hash) {
	uint64_t bits = hash;
	double value;
	memcpy(&value, &bits, sizeof value);
	return value;
}

// The criteria of one key's string range that hold for a query value hash.
void count_string_holding(uint32_t *counters, const StringCriterion *c, const StringCriterion *last,
                          uint32_t value_hash) {
	for (; c != last; ++c) {
		bool equal = c->value_hash == value_hash;
		if (string_is_equal(*c) ? equal : !equal)
			++counters[string_rule(*c)];
	}
}

// The string and number phases: each fact item's range of criteria with its
// key, handed to count; a key without criteria goes to the unused-key cache.
template <typename Find, typename Count>
void match_fact_items(CriteriaStore &store, const QueryItem *items, uint32_t num_items, Find find, Count count) {
	for (uint32_t i = 0; i < num_items; ++i) {
		const QueryItem &item = items[i];
		Range r = find(store, item.key_hash);
		if (r.begin == r.end)
			note_unused_key(store, item.key_hash);
		else
			count(item, r);
	}
}

struct FoundRanges {
	Range ranges[MAX_MEMORY_ITEMS];
	uint32_t count;
};

// Counts the criteria of one key's range that hold for a query value. The
// range is walked in runs of one operator (sort_rules groups them), each in
// a loop of its own without a branch per criterion; RAND draws stay in
// table order.
template <typename C> void count_holding(uint32_t *counters, const C *c, const C *last, double q) {
	while (c != last) {
		const uint32_t op = c->op;
		const C *run_end = c + 1;
		while (run_end != last && run_end->op == op)
			++run_end;
		switch (op) {
		case OPERATOR_EQUAL:
			for (; c != run_end; ++c)
				counters[c->rule] += q == c->value;
			break;
		case OPERATOR_LT:
			for (; c != run_end; ++c)
				counters[c->rule] += q < c->value;
			break;
		case OPERATOR_GT:
			for (; c != run_end; ++c)
				counters[c->rule] += q > c->value;
			break;
		case OPERATOR_NOT:
			for (; c != run_end; ++c)
				counters[c->rule] += q == 0;
			break;
		case OPERATOR_LTEQ:
			for (; c != run_end; ++c)
				counters[c->rule] += q <= c->value;
			break;
		case OPERATOR_GTEQ:
			for (; c != run_end; ++c)
				counters[c->rule] += q >= c->value;
			break;
		case OPERATOR_NOT_EQUAL:
			for (; c != run_end; ++c)
				counters[c->rule] += q != c->value;
			break;
		default:
			for (; c != run_end; ++c)
				counters[c->rule] += compare_values(op, q, c->value);
			break;
		}
	}
}

} // namespace

double round_to_single(double value) {
	if (fabs(value) <= double(FLT_MAX) || isnan(value) || isinf(value))
		return double(float(value));
	// Round to nearest, ties to even: from FLT_MAX plus half its last step
	// on the value becomes infinite.
	const double overflow = ldexp(1.0, 128) - ldexp(1.0, 103);
	double magnitude = fabs(value) >= overflow ? double(INFINITY) : double(FLT_MAX);
	return value < 0 ? -magnitude : magnitude;
}

void query_begin(QueryLists &lists, QueryItem *strings, QueryItem *numbers, QueryItem *memories) {
	lists = QueryLists();
	lists.strings = strings;
	lists.numbers = numbers;
	lists.memories = memories;
}

void query_add_item(QueryLists &lists, const CriteriaStore &store, uint32_t position, const char *key, ValueKind kind,
                    double number, const char *text) {
	QueryItem item;
	item.key_hash = hash_text(key);
	item.flags = position << ITEM_POSITION_SHIFT;
	switch (kind) {
	case VALUE_NUMBER:
		item.value = round_to_single(number);
		break;
	case VALUE_BOOLEAN:
		item.value = number != 0 ? 1.0 : 0.0;
		break;
	case VALUE_STRING:
		item.value = string_value(hash_text(text));
		item.flags |= ITEM_STRING_BIT;
		break;
	}
	QueryItem *list;
	uint32_t *count, *seen, capacity;
	if (position == CONTEXT_USER_MEMORY || position == CONTEXT_FACTION_MEMORY) {
		list = lists.memories, count = &lists.num_memories, seen = &lists.seen_memories, capacity = MAX_MEMORY_ITEMS;
	} else if (kind == VALUE_STRING) {
		list = lists.strings, count = &lists.num_strings, seen = &lists.seen_strings, capacity = MAX_STRING_ITEMS;
	} else {
		list = lists.numbers, count = &lists.num_numbers, seen = &lists.seen_numbers, capacity = MAX_NUMBER_ITEMS;
	}
	if (*seen >= capacity || !list) {
		++lists.dropped;
		return;
	}
	++*seen;
	if (unused_key_cached(store, item.key_hash))
		return;
	list[(*count)++] = item;
}

void query_finish(QueryLists &lists) {
	// Insertion sort: stable, so equal keys of the two memory contexts keep
	// their order and the draws of a query do not depend on the sort.
	QueryItem *m = lists.memories;
	for (uint32_t i = 1; i < lists.num_memories; ++i) {
		QueryItem item = m[i];
		uint32_t j = i;
		for (; j > 0 && m[j - 1].key_hash > item.key_hash; --j)
			m[j] = m[j - 1];
		m[j] = item;
	}
	if (lists.dropped)
		log_line(LOG_ERROR, "Query too large: %u items dropped (room for %u string, %u number and %u memory items).",
		         unsigned(lists.dropped), unsigned(MAX_STRING_ITEMS), unsigned(MAX_NUMBER_ITEMS),
		         unsigned(MAX_MEMORY_ITEMS));
}

bool compare_values(uint32_t op, double q, double c) {
	switch (op) {
	case OPERATOR_EQUAL:
		return q == c;
	case OPERATOR_LT:
		return q < c;
	case OPERATOR_GT:
		return q > c;
	case OPERATOR_NOT:
		return q == 0;
	case OPERATOR_LTEQ:
		return q <= c;
	case OPERATOR_GTEQ:
		return q >= c;
	case OPERATOR_NOT_EQUAL:
		return q != c;
	case OPERATOR_RAND: {
		float r = float(random_draw()) * (1.0f / 4294967296.0f);
		return q > double(r);
	}
	default:
		return false;
	}
}

int32_t database_iterate_query_opt(CriteriaStore &store, const QueryItem *strings, uint32_t num_strings,
                                   const QueryItem *numbers, uint32_t num_numbers, const QueryItem *memories,
                                   uint32_t num_memories, double game_time) {
	DevProfileScope whole("database_iterate_query_opt");
	debug_copy_query(strings, num_strings, numbers, num_numbers, memories, num_memories, game_time);
	const uint32_t num_rules = criteria_store_rule_count(store);
	uint32_t counters[MAX_RULES];
	memset(counters, 0, sizeof(uint32_t) * num_rules);
	FoundRanges found[NUM_MEMORY_TABLES];
	for (auto &f : found)
		f.count = 0;

	{
		DevProfileScope scope("query_contexts_STRING");
		const StringCriterion *table = store.strings.data;
		match_fact_items(store, strings, num_strings, find_string_range, [&](const QueryItem &item, Range r) {
			count_string_holding(counters, table + r.begin, table + r.end, item_value_hash(item));
		});
	}
	{
		DevProfileScope scope("query_contexts_NUMBER");
		const NumberCriterion *table = store.numbers.data;
		match_fact_items(store, numbers, num_numbers, find_number_range, [&](const QueryItem &item, Range r) {
			count_holding(counters, table + r.begin, table + r.end, item.value);
		});
	}
	{
		DevProfileScope scope("memory_context");
		for (uint32_t i = 0; i < num_memories; ++i) {
			const QueryItem &item = memories[i];
			uint32_t first_table =
			    item_position(item) == CONTEXT_FACTION_MEMORY ? MEMORY_FACTION_NUMBER : MEMORY_USER_NUMBER;
			for (uint32_t t = first_table; t < first_table + 2; ++t) {
				Range r = find_memory_range(store, t, item.key_hash);
				if (r.begin == r.end)
					continue;
				FoundRanges &f = found[t];
				if (f.count < MAX_MEMORY_ITEMS)
					f.ranges[f.count++] = r;
				double value = MEMORY_TABLE_IS_TIMEDIFF[t] ? game_time - item.value : item.value;
				const MemoryCriterion *table = store.memories[t].data;
				count_holding(counters, table + r.begin, table + r.end, value);
			}
		}
	}
	{
		DevProfileScope scope("memory_not_in_context");
		for (uint32_t t = 0; t < NUM_MEMORY_TABLES; ++t) {
			const MemoryCriterion *table = store.memories[t].data;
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
	}
	uint32_t candidates[MAX_CANDIDATES];
	uint32_t num_candidates = 0;
	{
		DevProfileScope scope("match_criteria");
		const uint32_t *required = store.required.data;
		for (uint32_t rule = 0; rule < num_rules; ++rule) {
			if (counters[rule] != required[rule])
				continue;
			candidates[num_candidates++] = rule;
			debug_trace_candidate(store, rule, counters[rule], num_candidates == 1);
			if (num_candidates == MAX_CANDIDATES) {
				log_line(LOG_INFO, "ERROR: Max number of rules hit!");
				break;
			}
		}
	}
	if (num_candidates == 0)
		return -1;
	double f = double(random_draw()) / 4294967296.0;
	uint32_t picked = candidates[uint32_t(floor(double(num_candidates) * f))];
	debug_trace_pick(store, picked);
	return int32_t(picked);
}

} // namespace criteria_matcher
