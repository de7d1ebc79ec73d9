// Building a query's item lists and matching them against a store's rule
// index: stamp each item's key, gather the candidate rules from the anchors'
// posting lists, check them in rule order, then pick. The draws the earlier
// counting matcher made for OPERATOR_RAND are placed by count, so every
// answer and the generator's state stay as they were.
#include "criteria_matcher_plugin/query_matching.h"

#include <float.h>
#include <math.h>

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/debug_output.h"
#include "criteria_matcher_plugin/murmur_hash2.h"
#include "criteria_matcher_plugin/plugin_state.h"
#include "criteria_matcher_plugin/rule_index.h"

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

// A draw's effect as an affine map of the generator state; n draws are one
// map, so a query can place a RAND criterion's draw without making it.
struct Jump {
	uint32_t mul, add;
};

constexpr Jump then(Jump first, Jump second) {
	return Jump{uint32_t(second.mul * first.mul), uint32_t(second.mul * first.add + second.add)};
}

// levels[l][d]: d * 256^l draws.
struct JumpTable {
	Jump levels[4][256];
	constexpr JumpTable() : levels() {
		Jump step = {1664525u, 1013904223u};
		for (int l = 0; l < 4; ++l) {
			levels[l][0] = Jump{1u, 0u};
			for (int d = 1; d < 256; ++d)
				levels[l][d] = then(levels[l][d - 1], step);
			step = then(levels[l][255], step);
		}
	}
};

constexpr JumpTable JUMPS;

// The state after n more draws from state.
inline uint32_t advance(uint32_t state, uint32_t n) {
	for (int l = 0; l < 4; ++l) {
		const Jump &j = JUMPS.levels[l][(n >> (8 * l)) & 255];
		state = j.mul * state + j.add;
	}
	return state;
}

// OPERATOR_RAND against the draw that left the generator at `state`.
inline bool rand_holds(double q, uint32_t state) {
	float r = float(state) * (1.0f / 4294967296.0f);
	return q > double(r);
}

// One comparison without a draw: false for OPERATOR_RAND, whose draw the
// caller places.
inline bool compare_fixed(uint32_t op, double q, double c) {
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
	default:
		return false;
	}
}

// One query as the index sees it: where each key's items are, and for
// each number and memory item the number of draws made before its own in
// the draw sequence of the earlier matcher (number items in list order,
// then memory items in sorted order, each drawing once for every RAND
// criterion of its key's table ranges, in table order).
struct Match {
	const RuleIndex *index;
	KeyStamp *stamps;
	uint32_t epoch;
	const QueryItem *items[3]; // string, number, memory lists
	uint32_t counts[3];
	uint32_t keys[3][MAX_MEMORY_ITEMS];         // key id of each item
	uint32_t draws_before[2][MAX_MEMORY_ITEMS]; // number items, memory items
	uint32_t state;                             // the generator before the query
	double game_time;
	// The keys with more than one item in one list, and when there are any,
	// the rules with a criterion on such a key.
	uint32_t repeated_keys[MAX_STRING_ITEMS + MAX_NUMBER_ITEMS + MAX_MEMORY_ITEMS];
	uint32_t num_repeated;
	uint64_t repeated_rules[MAX_RULES / 64];
};

// The query list whose items a criterion of this kind reads.
inline uint32_t list_of(uint32_t kind) {
	return kind <= KIND_STRING_NOT_EQUAL             ? LIST_STRING
	       : kind == KIND_NUMBER                     ? LIST_NUMBER
	       : kind < KIND_MEMORY + MEMORY_USER_NUMBER ? LIST_FACTION_MEMORY
	                                                 : LIST_USER_MEMORY;
}

// Whether the criterion holds for item i of its list.
bool holds_for(const Match &m, const IndexedCriterion &c, uint32_t i) {
	if (c.kind <= KIND_STRING_NOT_EQUAL) {
		bool equal = item_value_hash(m.items[0][i]) == c.value_hash;
		return c.kind == KIND_STRING_EQUAL ? equal : !equal;
	}
	if (c.kind == KIND_NUMBER) {
		double q = m.items[1][i].value;
		if (c.op == OPERATOR_RAND)
			return rand_holds(q, advance(m.state, m.draws_before[0][i] + c.rand_rank + 1));
		return compare_fixed(c.op, q, c.value);
	}
	const uint32_t table = c.kind - KIND_MEMORY;
	const QueryItem &item = m.items[2][i];
	double q = MEMORY_TABLE_IS_TIMEDIFF[table] ? m.game_time - item.value : item.value;
	if (c.op == OPERATOR_RAND)
		return rand_holds(q, advance(m.state, m.draws_before[1][i] + c.rand_rank + 1));
	return compare_fixed(c.op, q, c.value);
}

// What the criterion adds to its rule's count: once for every item of its
// key that makes it hold; a memory criterion whose key the query lacks in
// its context counts once.
uint32_t contribution(const Match &m, const IndexedCriterion &c) {
	const uint32_t list = list_of(c.kind);
	const KeyStamp &stamp = m.stamps[c.key];
	const uint32_t n = stamp.epoch == m.epoch ? stamp.count[list] : 0;
	const bool memory = list >= LIST_USER_MEMORY;
	if (n == 0)
		return memory ? 1 : 0;
	const uint32_t first = stamp.first[list];
	if (n == 1)
		return holds_for(m, c, first);
	const uint32_t l = memory ? 2 : list;
	const uint32_t position = list == LIST_USER_MEMORY ? CONTEXT_USER_MEMORY : CONTEXT_FACTION_MEMORY;
	uint32_t sum = 0;
	for (uint32_t i = first; i < m.counts[l]; ++i)
		if (m.keys[l][i] == c.key && (!memory || item_position(m.items[2][i]) == position))
			sum += holds_for(m, c, i);
	return sum;
}

// contribution() for a criterion whose key has at most one item in its
// list, kept inline: it is the test nearly every candidate runs.
inline __attribute__((always_inline)) bool holds_once(const Match &m, const IndexedCriterion &c) {
	const KeyStamp &stamp = m.stamps[c.key];
	const bool stamped = stamp.epoch == m.epoch;
	switch (c.kind) {
	case KIND_STRING_EQUAL:
		return stamped && stamp.count[LIST_STRING] &&
		       item_value_hash(m.items[0][stamp.first[LIST_STRING]]) == c.value_hash;
	case KIND_STRING_NOT_EQUAL:
		return stamped && stamp.count[LIST_STRING] &&
		       item_value_hash(m.items[0][stamp.first[LIST_STRING]]) != c.value_hash;
	case KIND_NUMBER:
		return stamped && stamp.count[LIST_NUMBER] && holds_for(m, c, stamp.first[LIST_NUMBER]);
	default: {
		const uint32_t list = list_of(c.kind);
		return !stamped || !stamp.count[list] || holds_for(m, c, stamp.first[list]);
	}
	}
}

// The most a criterion can add: one per item of its key in its list, and
// one for an absent memory key.
uint32_t most_from(const Match &m, const IndexedCriterion &c) {
	const uint32_t list = list_of(c.kind);
	const KeyStamp &stamp = m.stamps[c.key];
	const uint32_t n = stamp.epoch == m.epoch ? stamp.count[list] : 0;
	return n == 0 && list >= LIST_USER_MEMORY ? 1 : n;
}

// Whether the rule's count equals its required count exactly.
bool qualifies(const Match &m, const CriteriaStore &store, uint32_t rule) {
	const RuleIndex &ix = *m.index;
	const IndexedCriterion *first = ix.criteria.data + ix.rule_begin.data[rule];
	const IndexedCriterion *end = ix.criteria.data + ix.rule_begin.data[rule + 1];
	if (ix.rule_plain.data[rule] && !(m.num_repeated && (m.repeated_rules[rule / 64] >> (rule % 64) & 1))) {
		// No key of the rule repeats, so every criterion adds 0 or 1, and the
		// rule needs them all.
		for (const IndexedCriterion *c = first; c != end; ++c)
			if (!holds_once(m, *c))
				return false;
		return true;
	}
	// Counted exactly: stop once the count overshoots or can no longer
	// reach the required count.
	const uint32_t required = store.required.data[rule];
	uint32_t most = 0;
	for (const IndexedCriterion *c = first; c != end; ++c)
		most += most_from(m, *c);
	uint32_t sum = 0;
	for (const IndexedCriterion *c = first; c != end; ++c) {
		if (most < required || sum > required)
			return false;
		uint32_t added = contribution(m, *c);
		sum += added;
		most -= most_from(m, *c) - added;
	}
	return sum == required;
}

// Drops the candidates that want another value of a key the query holds
// once: their OPERATOR_EQUAL on the key adds nothing, and unless they have a
// repeated key (added back later) nothing makes up for it. value is the
// value posting of the query's value, or NO_POSTING.
void drop_other_values(uint64_t *candidates, const RuleIndex &ix, uint32_t key, uint32_t value) {
	const uint64_t *equal = ix.posting_words.data + ix.postings.data[ix.keys.data[key].equal_filter].words;
	const Posting *wanted = value == NO_POSTING ? nullptr : &ix.postings.data[ix.value_all_base + value];
	if (wanted && wanted->words != NO_POSTING) {
		const uint64_t *keep = ix.posting_words.data + wanted->words;
		for (uint32_t w = 0; w < ix.num_words; ++w)
			candidates[w] &= ~equal[w] | keep[w];
		return;
	}
	uint16_t kept[POSTING_BITSET_MIN];
	uint32_t num_kept = 0;
	if (wanted) {
		const uint16_t *rules = ix.posting_rules.data + wanted->begin;
		for (uint32_t i = 0; i < wanted->count; ++i)
			if (candidates[rules[i] / 64] & (uint64_t(1) << (rules[i] % 64)))
				kept[num_kept++] = rules[i];
	}
	for (uint32_t w = 0; w < ix.num_words; ++w)
		candidates[w] &= ~equal[w];
	for (uint32_t i = 0; i < num_kept; ++i)
		candidates[kept[i] / 64] |= uint64_t(1) << (kept[i] % 64);
}

void add_posting(uint64_t *candidates, const RuleIndex &ix, uint32_t posting) {
	if (posting == NO_POSTING)
		return;
	const Posting &p = ix.postings.data[posting];
	if (p.words != NO_POSTING) {
		const uint64_t *words = ix.posting_words.data + p.words;
		for (uint32_t w = 0; w < ix.num_words; ++w)
			candidates[w] |= words[w];
		return;
	}
	const uint16_t *rules = ix.posting_rules.data + p.begin;
	for (uint32_t i = 0; i < p.count; ++i)
		candidates[rules[i] / 64] |= uint64_t(1) << (rules[i] % 64);
}

// Notes item i of a list under its key; true when the key thereby
// has its first item in that list.
bool stamp(Match &m, uint32_t key, uint32_t list, uint32_t i) {
	KeyStamp &s = m.stamps[key];
	if (s.epoch != m.epoch) {
		s.epoch = m.epoch;
		memset(s.count, 0, sizeof s.count);
	}
	if (s.count[list]++ == 0) {
		s.first[list] = uint8_t(i);
		return true;
	}
	if (s.count[list] == 2)
		m.repeated_keys[m.num_repeated++] = key;
	return false;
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

void query_add_item(QueryLists &lists, uint32_t position, const char *key, ValueKind kind, double number,
                    const char *text) {
	query_add_hashed_item(lists, position, hash_text(key), kind, number, kind == VALUE_STRING ? hash_text(text) : 0);
}

void query_add_hashed_item(QueryLists &lists, uint32_t position, uint32_t key_hash, ValueKind kind, double number,
                           uint32_t text_hash) {
	QueryItem item;
	item.key_hash = key_hash;
	item.flags = position << ITEM_POSITION_SHIFT;
	switch (kind) {
	case VALUE_NUMBER:
		item.value = round_to_single(number);
		break;
	case VALUE_BOOLEAN:
		item.value = number != 0 ? 1.0 : 0.0;
		break;
	case VALUE_STRING:
		item.value = string_value(text_hash);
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
	return op == OPERATOR_RAND ? rand_holds(q, random_draw()) : compare_fixed(op, q, c);
}

int32_t database_iterate_query_opt(CriteriaStore &store, const QueryItem *strings, uint32_t num_strings,
                                   const QueryItem *numbers, uint32_t num_numbers, const QueryItem *memories,
                                   uint32_t num_memories, double game_time) {
	DevProfileScope whole("database_iterate_query_opt");
	debug_copy_query(strings, num_strings, numbers, num_numbers, memories, num_memories, game_time);
	RuleIndex &ix = store.index;
	if (!ix.built)
		return -1;
	Match m;
	m.index = &ix;
	m.stamps = ix.stamps.data;
	if (++ix.epoch == 0) {
		// Stamps of 2^32 queries ago would look current.
		for (uint32_t k = 0; k < ix.stamps.size; ++k)
			ix.stamps.data[k].epoch = 0;
		ix.epoch = 1;
	}
	m.epoch = ix.epoch;
	m.items[0] = strings, m.items[1] = numbers, m.items[2] = memories;
	m.counts[0] = num_strings, m.counts[1] = num_numbers, m.counts[2] = num_memories;
	m.state = random_state();
	m.game_time = game_time;
	m.num_repeated = 0;

	uint64_t candidates[MAX_RULES / 64];
	memset(candidates, 0, sizeof(uint64_t) * ix.num_words);
	uint32_t draws = 0;                // the draws the earlier matcher made before its pick
	uint32_t values[MAX_STRING_ITEMS]; // each string item's value posting, set when its key has criteria
	{
		DevProfileScope scope("query_contexts_STRING");
		for (uint32_t i = 0; i < num_strings; ++i) {
			uint32_t key = m.keys[0][i] = rule_index_key(ix, strings[i].key_hash);
			if (key == NO_KEY)
				continue;
			if (stamp(m, key, LIST_STRING, i))
				add_posting(candidates, ix, ix.keys.data[key].string_presence);
			values[i] = rule_index_value_posting(ix, key, item_value_hash(strings[i]));
			add_posting(candidates, ix, values[i]);
		}
	}
	{
		DevProfileScope scope("query_contexts_NUMBER");
		for (uint32_t i = 0; i < num_numbers; ++i) {
			uint32_t key = m.keys[1][i] = rule_index_key(ix, numbers[i].key_hash);
			m.draws_before[0][i] = draws;
			if (key == NO_KEY)
				continue;
			const KeyInfo &info = ix.keys.data[key];
			draws += info.number_rand;
			if (stamp(m, key, LIST_NUMBER, i))
				add_posting(candidates, ix, info.number_presence);
		}
	}
	{
		DevProfileScope scope("memory_context");
		for (uint32_t i = 0; i < num_memories; ++i) {
			uint32_t key = m.keys[2][i] = rule_index_key(ix, memories[i].key_hash);
			m.draws_before[1][i] = draws;
			if (key == NO_KEY)
				continue;
			const bool faction = item_position(memories[i]) == CONTEXT_FACTION_MEMORY;
			const uint32_t table = faction ? MEMORY_FACTION_NUMBER : MEMORY_USER_NUMBER;
			const KeyInfo &info = ix.keys.data[key];
			draws += info.memory_rand[table] + info.memory_rand[table + 1];
			stamp(m, key, faction ? LIST_FACTION_MEMORY : LIST_USER_MEMORY, i);
		}
	}
	{
		// Rules of memory criteria only hold on absent keys, and a repeated
		// key can make up for a criterion that fails.
		DevProfileScope scope("memory_not_in_context");
		for (uint32_t i = 0; i < num_strings; ++i) {
			uint32_t key = m.keys[0][i];
			if (key != NO_KEY && ix.keys.data[key].equal_filter != NO_POSTING && m.stamps[key].count[LIST_STRING] == 1)
				drop_other_values(candidates, ix, key, values[i]);
		}
		add_posting(candidates, ix, ix.always);
		if (m.num_repeated) {
			memset(m.repeated_rules, 0, sizeof(uint64_t) * ix.num_words);
			for (uint32_t k = 0; k < m.num_repeated; ++k)
				add_posting(m.repeated_rules, ix, ix.keys.data[m.repeated_keys[k]].all_rules);
			for (uint32_t w = 0; w < ix.num_words; ++w)
				candidates[w] |= m.repeated_rules[w];
		}
	}
	uint32_t picked_from[MAX_CANDIDATES];
	uint32_t num_candidates = 0;
	{
		DevProfileScope scope("match_criteria");
		for (uint32_t w = 0; w < ix.num_words && num_candidates < MAX_CANDIDATES; ++w) {
			for (uint64_t bits = candidates[w]; bits; bits &= bits - 1) {
				uint32_t rule = w * 64 + uint32_t(__builtin_ctzll(bits));
				if (!qualifies(m, store, rule))
					continue;
				picked_from[num_candidates++] = rule;
				debug_trace_candidate(store, rule, store.required.data[rule], num_candidates == 1);
				if (num_candidates == MAX_CANDIDATES) {
					log_line(LOG_INFO, "ERROR: Max number of rules hit!");
					break;
				}
			}
		}
	}
	set_random_state(advance(m.state, draws));
	if (num_candidates == 0)
		return -1;
	double f = double(random_draw()) / 4294967296.0;
	uint32_t picked = picked_from[uint32_t(floor(double(num_candidates) * f))];
	debug_trace_pick(store, picked);
	return int32_t(picked);
}

} // namespace criteria_matcher
