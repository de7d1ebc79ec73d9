// The store's index for candidate-first matching, rebuilt by sort_rules from
// the key-sorted tables. Every key a criterion uses gets a dense id, so a
// query stamps each item's key once and a rule's criteria are checked
// against those stamps alone. Each rule that can qualify on its own
// criteria is listed under one anchor criterion (an OPERATOR_EQUAL string
// value few rules share, else the presence of a key); a query unions the
// lists of the anchors its items meet, plus the rules of memory criteria
// only, plus every rule of a key the query repeats, drops the rules that
// want another value of a key it holds once (where many rules test that
// key), and checks only those.
// All memory comes from the store's allocator and goes back with the store.
//
// What holds for a built index (built true), and what matching relies on:
// - Keys: every key hash a stored criterion uses has one dense id below
//   keys.size; key_slots and value_slots are open-addressed with linear
//   probing, a power of two of slots and at least twice as many slots as
//   entries, so every probe ends on an empty slot.
// - Criteria: rule r's stored criteria are criteria[rule_begin[r] ..
//   rule_begin[r + 1]), strings first, then numbers, then the memory tables
//   in table order. rule_plain[r] is 1 when r stored as many criteria as it
//   requires; only such a rule can qualify with every key given once.
// - Anchors: every plain rule is in exactly one anchor posting, whose
//   criterion must hold for it to qualify when no key of it repeats: the
//   value posting of an OPERATOR_EQUAL string criterion, the string or
//   number presence of a key, or `always` (memory criteria only). Other
//   rules are in no anchor posting: they qualify only through a repeated
//   key, and every rule of a key is in that key's all_rules posting.
// - Posting ids, with V values and K keys: [0, V) value anchors; then K
//   string presences, K number presences and K all_rules; then `always`;
//   then K equal filters (every rule with an OPERATOR_EQUAL string value on
//   the key) and, from value_all_base, V postings of every rule with that
//   value, both filled only for keys of at least POSTING_BITSET_MIN such
//   criteria; KeyInfo::equal_filter names the filters that have a bitset.
// - Postings: each lists its rules ascending in posting_rules; one of at
//   least POSTING_BITSET_MIN rules also has num_words bitset words.
// - Draws: rand_rank and the KeyInfo RAND counts number OPERATOR_RAND
//   criteria in table order within a key, as the earlier matcher drew them;
//   a memory Timediff criterion's rank also counts the key's RAND criteria
//   in the Number table of its context, whose draws an item makes first.
// - Stamps: a key's stamp describes the current query only when its epoch
//   is the index's epoch.
// - Rules: at most MAX_RULES, so a rule fits posting_rules' 16 bits
//   and a bitset fits MAX_RULES / 64 words.
#pragma once

#include <stdint.h>

#include "platform/plugin_foundation/allocator.h"
#include "platform/plugin_foundation/array.h"

namespace criteria_matcher {

struct CriteriaStore;

enum : uint32_t {
	NO_KEY = 0xffffffffu,
	NO_POSTING = 0xffffffffu,
	// Posting lists at least this long also keep a bitset over all rules.
	POSTING_BITSET_MIN = 64,
};

enum IndexedKind : uint8_t {
	KIND_STRING_EQUAL = 0,
	KIND_STRING_NOT_EQUAL = 1,
	KIND_NUMBER = 2,
	KIND_MEMORY = 3, // KIND_MEMORY + memory table index
};

/// One stored criterion of a rule; a rule's criteria lie side by side.
struct IndexedCriterion {
	uint32_t key;       // dense key id
	uint8_t kind;       // IndexedKind
	uint8_t op;         // OPERATOR_*, below NUM_OPERATORS
	uint16_t rand_rank; // OPERATOR_RAND: the draws its item makes for the key before this one's
	union {
		double value;        // number and memory criteria
		uint32_t value_hash; // string criteria
	};
};

/// The rules listed under one anchor, ascending; a long list also as a
/// bitset of RuleIndex::num_words words.
struct Posting {
	uint32_t begin; // into posting_rules
	uint32_t count;
	uint32_t words; // into posting_words, or NO_POSTING
};

struct KeyInfo {
	uint32_t string_presence; // rules anchored on the key's presence among string items
	uint32_t number_presence; // rules anchored on the key's presence among number items
	uint32_t all_rules;       // every rule with a criterion on the key
	uint32_t equal_filter;    // a bitset of every rule with an OPERATOR_EQUAL string value on the key, or NO_POSTING
	uint16_t number_rand;     // OPERATOR_RAND criteria of the key in the number table
	uint16_t memory_rand[4];  // and in each memory table
};

/// Where the items of one key sit in the query being matched, valid when
/// epoch is the query's.
struct KeyStamp {
	uint32_t epoch;
	uint8_t count[4]; // items in the string, number, user memory and faction memory lists
	uint8_t first[4]; // the first such item's index in its list
};

enum QueryList { LIST_STRING = 0, LIST_NUMBER = 1, LIST_USER_MEMORY = 2, LIST_FACTION_MEMORY = 3 };

struct KeySlot {
	uint32_t hash;
	uint32_t key; // NO_KEY: empty slot
};

struct ValueSlot {
	uint32_t key; // NO_KEY: empty slot
	uint32_t value_hash;
	uint32_t posting;
};

struct RuleIndex {
	explicit RuleIndex(plugin_foundation::Allocator &a);

	bool built;
	uint32_t num_words; // bitset words over the rules at the last sort_rules
	uint32_t key_shift; // key slot = (hash * golden) >> key_shift
	uint32_t value_shift;
	uint32_t always; // posting of the rules of memory criteria only
	/// value_all_base + a value posting: every rule with that
	/// OPERATOR_EQUAL value (for the keys with an equal filter).
	uint32_t value_all_base;
	uint32_t epoch; // of the last query
	plugin_foundation::Array<KeySlot> key_slots;
	plugin_foundation::Array<ValueSlot> value_slots; // string OPERATOR_EQUAL anchors by (key, value hash)
	plugin_foundation::Array<KeyInfo> keys;          // by key id
	plugin_foundation::Array<KeyStamp> stamps;       // by key id
	plugin_foundation::Array<uint32_t> rule_begin;   // per rule and one past the last: offsets into criteria
	plugin_foundation::Array<uint8_t> rule_plain;    // 1 when the rule stored every criterion it needs
	plugin_foundation::Array<IndexedCriterion> criteria;
	plugin_foundation::Array<Posting> postings;
	plugin_foundation::Array<uint16_t> posting_rules;
	plugin_foundation::Array<uint64_t> posting_words;
};

/// Rebuilds the index from the store's sorted tables. False, with an error
/// line and an index that answers no query, when memory runs out.
bool rule_index_build(RuleIndex &index, const CriteriaStore &store);
/// Gives every block back; the index then answers no query.
void rule_index_free(RuleIndex &index);

/// The dense id of a key hash, or NO_KEY when no criterion uses it.
inline uint32_t rule_index_key(const RuleIndex &index, uint32_t hash) {
	const uint32_t mask = index.key_slots.size - 1;
	for (uint32_t i = (hash * 0x9e3779b1u) >> index.key_shift;; i = (i + 1) & mask) {
		const KeySlot &s = index.key_slots.data[i];
		if (s.key == NO_KEY || s.hash == hash)
			return s.key;
	}
}

inline uint32_t value_slot_start(uint32_t key, uint32_t value_hash, uint32_t shift) {
	return ((value_hash ^ (key * 0x85ebca6bu)) * 0x9e3779b1u) >> shift;
}

/// The posting of rules anchored on (key, value hash), or NO_POSTING.
inline uint32_t rule_index_value_posting(const RuleIndex &index, uint32_t key, uint32_t value_hash) {
	const uint32_t mask = index.value_slots.size - 1;
	for (uint32_t i = value_slot_start(key, value_hash, index.value_shift);; i = (i + 1) & mask) {
		const ValueSlot &s = index.value_slots.data[i];
		if (s.key == NO_KEY)
			return NO_POSTING;
		if (s.key == key && s.value_hash == value_hash)
			return s.posting;
	}
}

} // namespace criteria_matcher
