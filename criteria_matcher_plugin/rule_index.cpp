// Building the rule index from a sorted store: dense key ids, the rules'
// criteria side by side, the RAND ranks that place each criterion's draw in
// a query's sequence of draws, one anchor per rule and the posting lists.
#include "criteria_matcher_plugin/rule_index.h"

#include <string.h>

#include <initializer_list>

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/plugin_state.h"

namespace criteria_matcher {

using plugin_foundation::Array;
namespace array = plugin_foundation::array;

namespace {

template <typename T> struct View {
	T *first, *last;
	T *begin() const { return first; }
	T *end() const { return last; }
};
template <typename T> View<T> array_view(Array<T> &a) { return View<T>{a.data, a.data + a.size}; }
template <typename T> View<const T> array_view(const Array<T> &a) { return View<const T>{a.data, a.data + a.size}; }

// A power of two of at least 16 slots and twice the entries, so probes stay
// short; returns the shift that maps a 32-bit product onto it.
uint32_t table_shift(uint32_t entries, uint32_t &slots) {
	uint32_t bits = 4;
	while ((uint64_t(1) << bits) < uint64_t(entries) * 2)
		++bits;
	slots = 1u << bits;
	return 32 - bits;
}

template <typename T, typename V> bool filled(Array<T> &a, uint32_t n, const V &v) {
	const T value = T(v);
	if (!array::resize(a, n))
		return false;
	for (uint32_t i = 0; i < n; ++i)
		a.data[i] = value;
	return true;
}

template <typename T> uint32_t key_runs(const Array<T> &table) {
	uint32_t runs = 0;
	for (uint32_t i = 0; i < table.size; ++i)
		runs += i == 0 || table.data[i].key_hash != table.data[i - 1].key_hash;
	return runs;
}

uint32_t insert_key(RuleIndex &ix, uint32_t hash, uint32_t &num_keys) {
	const uint32_t mask = ix.key_slots.size - 1;
	for (uint32_t i = (hash * 0x9e3779b1u) >> ix.key_shift;; i = (i + 1) & mask) {
		KeySlot &s = ix.key_slots.data[i];
		if (s.key == NO_KEY) {
			s.hash = hash;
			s.key = num_keys++;
			return s.key;
		}
		if (s.hash == hash)
			return s.key;
	}
}

// The slot of (key, value hash), made when absent with the next value
// posting id.
ValueSlot &insert_value(RuleIndex &ix, uint32_t key, uint32_t value_hash, uint32_t &num_values) {
	const uint32_t mask = ix.value_slots.size - 1;
	for (uint32_t i = value_slot_start(key, value_hash, ix.value_shift);; i = (i + 1) & mask) {
		ValueSlot &s = ix.value_slots.data[i];
		if (s.key == NO_KEY) {
			s.key = key;
			s.value_hash = value_hash;
			s.posting = num_values++;
			return s;
		}
		if (s.key == key && s.value_hash == value_hash)
			return s;
	}
}

// Appends a memory or number table's criteria to their rules' places and
// ranks each key's RAND criteria in table order. A memory item draws for
// its Number table's range before its Timediff one, so a Timediff table's
// ranks start after the key's RAND criteria in the Number table before it.
template <typename T>
void place_ranked(RuleIndex &ix, const Array<T> &table, uint8_t kind, Array<uint32_t> &cursor,
                  uint16_t KeyInfo::*number_rand, uint32_t memory_table) {
	uint32_t run_key = NO_KEY, rank = 0;
	for (uint32_t i = 0; i < table.size; ++i) {
		const T &c = table.data[i];
		IndexedCriterion ic;
		memset(&ic, 0, sizeof ic);
		ic.key = rule_index_key(ix, c.key_hash);
		if (ic.key != run_key)
			run_key = ic.key, rank = 0;
		ic.kind = kind;
		ic.op = uint8_t(c.op);
		if (c.op == OPERATOR_RAND) {
			KeyInfo &info = ix.keys.data[ic.key];
			const uint32_t before =
			    !number_rand && MEMORY_TABLE_IS_TIMEDIFF[memory_table] ? info.memory_rand[memory_table - 1] : 0;
			ic.rand_rank = uint16_t(before + rank++);
			if (number_rand)
				info.*number_rand = uint16_t(rank);
			else
				info.memory_rand[memory_table] = uint16_t(rank);
		}
		ic.value = c.value;
		ix.criteria.data[cursor.data[c.rule]++] = ic;
	}
}

bool build(RuleIndex &ix, const CriteriaStore &store) {
	plugin_foundation::Allocator &allocator = *ix.key_slots.allocator;
	const uint32_t num_rules = criteria_store_rule_count(store);

	// Dense key ids, table by table.
	uint32_t runs = key_runs(store.strings) + key_runs(store.numbers);
	for (const auto &table : store.memories)
		runs += key_runs(table);
	uint32_t slots;
	ix.key_shift = table_shift(runs, slots);
	if (!filled(ix.key_slots, slots, KeySlot{0, NO_KEY}))
		return false;
	uint32_t num_keys = 0;
	for (const auto &c : array_view(store.strings))
		insert_key(ix, c.key_hash, num_keys);
	for (const auto &c : array_view(store.numbers))
		insert_key(ix, c.key_hash, num_keys);
	for (const auto &table : store.memories)
		for (const auto &c : array_view(table))
			insert_key(ix, c.key_hash, num_keys);
	KeyInfo no_info = {NO_POSTING, NO_POSTING, NO_POSTING, NO_POSTING, 0, {0, 0, 0, 0}};
	if (!filled(ix.keys, num_keys, no_info) || !filled(ix.stamps, num_keys, KeyStamp{0, {0}, {0}}))
		return false;
	ix.epoch = 0;

	// Each rule's criteria side by side: strings first, as they fail fastest.
	if (!filled(ix.rule_begin, num_rules + 1, 0u))
		return false;
	for (const auto &c : array_view(store.strings))
		++ix.rule_begin.data[string_rule(c) + 1];
	for (const auto &c : array_view(store.numbers))
		++ix.rule_begin.data[c.rule + 1];
	for (const auto &table : store.memories)
		for (const auto &c : array_view(table))
			++ix.rule_begin.data[c.rule + 1];
	for (uint32_t r = 0; r < num_rules; ++r)
		ix.rule_begin.data[r + 1] += ix.rule_begin.data[r];
	Array<uint32_t> cursor(allocator);
	if (!array::resize(ix.criteria, ix.rule_begin.data[num_rules]) || !array::resize(cursor, num_rules))
		return false;
	if (num_rules)
		memcpy(cursor.data, ix.rule_begin.data, sizeof(uint32_t) * num_rules);
	for (const auto &c : array_view(store.strings)) {
		IndexedCriterion ic;
		memset(&ic, 0, sizeof ic);
		ic.key = rule_index_key(ix, c.key_hash);
		ic.kind = string_is_equal(c) ? KIND_STRING_EQUAL : KIND_STRING_NOT_EQUAL;
		ic.op = string_is_equal(c) ? OPERATOR_EQUAL : OPERATOR_NOT_EQUAL;
		ic.value_hash = c.value_hash;
		ix.criteria.data[cursor.data[string_rule(c)]++] = ic;
	}
	place_ranked(ix, store.numbers, KIND_NUMBER, cursor, &KeyInfo::number_rand, 0);
	for (uint32_t t = 0; t < NUM_MEMORY_TABLES; ++t)
		place_ranked(ix, store.memories[t], uint8_t(KIND_MEMORY + t), cursor, nullptr, t);

	if (!array::resize(ix.rule_plain, num_rules))
		return false;
	for (uint32_t r = 0; r < num_rules; ++r) {
		uint32_t required = store.required.data[r];
		ix.rule_plain.data[r] =
		    required != REQUIRED_NEVER && ix.rule_begin.data[r + 1] - ix.rule_begin.data[r] == required;
	}

	// What each anchor would cost: the rules sharing a string value, or the
	// criteria of a key among string or number items. Keys that many rules
	// test for one value or another (equal_count) also get a filter: every
	// rule with an OPERATOR_EQUAL on the key, and per value the rules with
	// that value.
	uint32_t num_equal = 0;
	for (const auto &c : array_view(store.strings))
		num_equal += string_is_equal(c);
	ix.value_shift = table_shift(num_equal, slots);
	if (!filled(ix.value_slots, slots, ValueSlot{NO_KEY, 0, 0}))
		return false;
	Array<uint32_t> value_count(allocator), string_count(allocator), number_count(allocator), equal_count(allocator);
	if (!filled(value_count, num_equal, 0u) || !filled(string_count, num_keys, 0u) ||
	    !filled(number_count, num_keys, 0u) || !filled(equal_count, num_keys, 0u))
		return false;
	uint32_t num_values = 0;
	for (const auto &c : array_view(ix.criteria)) {
		if (c.kind == KIND_STRING_EQUAL) {
			++value_count.data[insert_value(ix, c.key, c.value_hash, num_values).posting];
			++equal_count.data[c.key];
		}
		if (c.kind <= KIND_STRING_NOT_EQUAL)
			++string_count.data[c.key];
		else if (c.kind == KIND_NUMBER)
			++number_count.data[c.key];
	}

	// Posting ids as rule_index.h lays them out.
	const uint32_t string_base = num_values, number_base = num_values + num_keys;
	const uint32_t all_base = num_values + 2 * num_keys, always = num_values + 3 * num_keys;
	const uint32_t equal_base = always + 1, value_all_base = equal_base + num_keys;
	if (!filled(ix.postings, value_all_base + num_values, Posting{0, 0, NO_POSTING}))
		return false;
	Array<uint32_t> anchor(allocator), last(allocator), last_equal(allocator), last_value(allocator);
	if (!filled(anchor, num_rules, NO_POSTING) || !filled(last, num_keys, NO_POSTING) ||
	    !filled(last_equal, num_keys, NO_POSTING) || !filled(last_value, num_values, NO_POSTING))
		return false;
	// Calls fn(posting) once per rule for each posting the rule belongs to
	// besides its anchor.
	auto for_each_membership = [&](uint32_t r, auto &&fn) {
		for (uint32_t i = ix.rule_begin.data[r]; i < ix.rule_begin.data[r + 1]; ++i) {
			const IndexedCriterion &c = ix.criteria.data[i];
			if (last.data[c.key] != r) {
				last.data[c.key] = r;
				fn(all_base + c.key);
			}
			if (c.kind != KIND_STRING_EQUAL || equal_count.data[c.key] < POSTING_BITSET_MIN)
				continue;
			if (last_equal.data[c.key] != r) {
				last_equal.data[c.key] = r;
				fn(equal_base + c.key);
			}
			uint32_t value = rule_index_value_posting(ix, c.key, c.value_hash);
			if (last_value.data[value] != r) {
				last_value.data[value] = r;
				fn(value_all_base + value);
			}
		}
	};
	for (uint32_t r = 0; r < num_rules; ++r) {
		for_each_membership(r, [&](uint32_t posting) { ++ix.postings.data[posting].count; });
		if (!ix.rule_plain.data[r])
			continue; // it can only qualify through a repeated key
		const IndexedCriterion *end = ix.criteria.data + ix.rule_begin.data[r + 1];
		uint32_t best = always, best_cost = UINT32_MAX;
		for (const IndexedCriterion *c = ix.criteria.data + ix.rule_begin.data[r]; c != end; ++c) {
			uint32_t posting, cost;
			if (c->kind == KIND_STRING_EQUAL) {
				posting = rule_index_value_posting(ix, c->key, c->value_hash);
				cost = value_count.data[posting];
			} else if (c->kind == KIND_STRING_NOT_EQUAL) {
				posting = string_base + c->key, cost = string_count.data[c->key];
			} else if (c->kind == KIND_NUMBER) {
				posting = number_base + c->key, cost = number_count.data[c->key];
			} else {
				continue; // an absent memory key holds, so memory criteria cannot anchor
			}
			if (cost < best_cost)
				best = posting, best_cost = cost;
		}
		anchor.data[r] = best;
		++ix.postings.data[best].count;
	}

	uint32_t total = 0, words = 0;
	ix.num_words = (num_rules + 63) / 64;
	for (auto &p : array_view(ix.postings)) {
		p.begin = total;
		total += p.count;
		if (p.count >= POSTING_BITSET_MIN) {
			p.words = words;
			words += ix.num_words;
		}
		p.count = 0;
	}
	if (!array::resize(ix.posting_rules, total) || !filled(ix.posting_words, words, uint64_t(0)))
		return false;
	auto post = [&](uint32_t posting, uint32_t r) {
		Posting &p = ix.postings.data[posting];
		ix.posting_rules.data[p.begin + p.count++] = uint16_t(r);
		if (p.words != NO_POSTING)
			ix.posting_words.data[p.words + r / 64] |= uint64_t(1) << (r % 64);
	};
	for (auto *a : {&last, &last_equal, &last_value})
		for (auto &l : array_view(*a))
			l = NO_POSTING;
	for (uint32_t r = 0; r < num_rules; ++r) {
		for_each_membership(r, [&](uint32_t posting) { post(posting, r); });
		if (anchor.data[r] != NO_POSTING)
			post(anchor.data[r], r);
	}
	for (uint32_t k = 0; k < num_keys; ++k) {
		KeyInfo &info = ix.keys.data[k];
		if (ix.postings.data[string_base + k].count)
			info.string_presence = string_base + k;
		if (ix.postings.data[number_base + k].count)
			info.number_presence = number_base + k;
		info.all_rules = all_base + k;
		if (ix.postings.data[equal_base + k].words != NO_POSTING)
			info.equal_filter = equal_base + k;
	}
	ix.always = always;
	ix.value_all_base = value_all_base;
	ix.built = true;
	return true;
}

} // namespace

RuleIndex::RuleIndex(plugin_foundation::Allocator &a)
    : built(false), num_words(0), key_shift(28), value_shift(28), always(NO_POSTING), value_all_base(0), epoch(0),
      key_slots(a), value_slots(a), keys(a), stamps(a), rule_begin(a), rule_plain(a), criteria(a), postings(a),
      posting_rules(a), posting_words(a) {}

bool rule_index_build(RuleIndex &index, const CriteriaStore &store) {
	rule_index_free(index);
	if (build(index, store))
		return true;
	rule_index_free(index);
	log_line(plugin_foundation::LOG_ERROR, "Rule index: out of memory; queries of this store find no rule.");
	return false;
}

void rule_index_free(RuleIndex &index) {
	array::free(index.key_slots);
	array::free(index.value_slots);
	array::free(index.keys);
	array::free(index.stamps);
	array::free(index.rule_begin);
	array::free(index.rule_plain);
	array::free(index.criteria);
	array::free(index.postings);
	array::free(index.posting_rules);
	array::free(index.posting_words);
	index.built = false;
	index.num_words = 0;
}

} // namespace criteria_matcher
