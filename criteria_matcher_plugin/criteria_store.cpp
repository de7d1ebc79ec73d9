/*
 * Collects rules as rows in flat tables and puts those tables in the order the query index is
 * built from. Each criterion is sent by its context name and flag bits to the string, number or
 * one of four memory tables, carrying its rule's index and a hash of its key; the rule itself is
 * only a required count at that index. A store is created, filled, sorted and then queried, and
 * rules added after a sort wait for the next one. Refused rules still take an index, so the
 * indexes handed out stay consecutive.
 */
#include "criteria_matcher_plugin/criteria_store.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "criteria_matcher_plugin/debug_output.h"
#include "criteria_matcher_plugin/murmur_hash2.h"
#include "criteria_matcher_plugin/plugin_state.h"

namespace criteria_matcher {

using plugin_foundation::LOG_ERROR;
namespace array = plugin_foundation::array;

// Both arrays are indexed by MemoryTable and have to keep its order.
const bool MEMORY_TABLE_IS_TIMEDIFF[NUM_MEMORY_TABLES] = {false, true, false, true};
const char *const MEMORY_TABLE_NAMES[NUM_MEMORY_TABLES] = {"MemoryFactionNumber", "MemoryFactionTimediff",
                                                           "MemoryUserNumber", "MemoryUserTimediff"};

namespace {

const char *const OPERATOR_SHORT_NAMES[NUM_OPERATORS] = {"EQ", "LT", "GT", "NOT", "LTEQ", "GTEQ", "NOT_EQUAL", "RAND"};
// Indexed by ContextIndex: context_index returns the position found here, so reordering the names
// would send criteria to other tables.
const char *const CONTEXT_NAMES[CONTEXT_OTHER] = {"global_context", "query_context", "user_context", "user_memory",
                                                  "faction_memory"};

// C conventions: text that is no number gives 0.
double parse_number(const char *text) { return text ? strtod(text, nullptr) : 0.0; }

int32_t append_rule(CriteriaStore &store, const char *name, uint32_t required) {
	// The size before the push becomes the rule's index. The name is recorded only after the push
	// succeeds, so a failed rule leaves no name behind.
	uint32_t rule = store.required.size;
	if (rule >= MAX_RULES) {
		log_line(LOG_ERROR, "Rule `%s` refused: the store already holds %u rules.", printable(name),
		         unsigned(MAX_RULES));
		return -1;
	}
	if (!array::push_back(store.required, required)) {
		log_line(LOG_ERROR, "Rule `%s` refused: out of memory.", printable(name));
		return -1;
	}
	debug_append_rule_name(name);
	return int32_t(rule);
}

// A criterion lost here stays counted in the rule's required count, so the rule then asks for one
// more criterion than the tables hold for it.
template <typename T> bool append_criterion(plugin_foundation::Array<T> &table, const T &c, const char *name) {
	if (array::push_back(table, c))
		return true;
	log_line(LOG_ERROR, "Rule `%s` lost a criterion: out of memory.", printable(name));
	return false;
}

void add_criterion(CriteriaStore &store, const CriterionInput &in, uint32_t rule, const char *name) {
	uint32_t key_hash = hash_text(in.key);
	debug_record_string(key_hash, in.key);
	uint32_t context = context_index(in.context);
	uint32_t op = in.packed & CRITERION_OPERATOR_MASK;
	// Memory contexts are tested before the string bit, so a memory criterion is always kept as a
	// number, and a text such as "abc" is stored as 0.
	if (context == CONTEXT_USER_MEMORY || context == CONTEXT_FACTION_MEMORY) {
		bool timediff = (in.packed & CRITERION_TIMEDIFF_BIT) != 0;
		uint32_t table = context == CONTEXT_FACTION_MEMORY
		                     ? (timediff ? MEMORY_FACTION_TIMEDIFF : MEMORY_FACTION_NUMBER)
		                     : (timediff ? MEMORY_USER_TIMEDIFF : MEMORY_USER_NUMBER);
		// The rule index is narrowed to 16 bits here and in NumberCriterion, so MAX_RULES must not
		// exceed 65536. The operator loses nothing, as add_rule has already refused values of 8
		// and above.
		MemoryCriterion c = {key_hash, uint16_t(rule), uint8_t(op & 0xff), uint8_t(context), parse_number(in.value)};
		append_criterion(store.memories[table], c, name);
	} else if (in.packed & CRITERION_STRING_BIT) {
		if (op != OPERATOR_EQUAL && op != OPERATOR_NOT_EQUAL) {
			log_line(LOG_ERROR, "Rule has invalid string operation `%s`. Context `%s`, string `%s`, argument `%s`",
			         operator_short_name(op), printable(in.context), printable(in.key), printable(in.value));
			// The criterion is dropped but the rule keeps its full required count, as when memory
			// runs out.
			return;
		}
		uint32_t value_hash = hash_text(in.value);
		debug_record_string(value_hash, in.value);
		// For rule 5, EQUAL is stored as 0x80000005 and NOT_EQUAL as plain 5; string_rule and
		// string_is_equal take the two apart again.
		StringCriterion c = {key_hash, rule | (op == OPERATOR_EQUAL ? uint32_t(STRING_EQUAL_BIT) : 0u), value_hash};
		append_criterion(store.strings, c, name);
	} else {
		NumberCriterion c = {key_hash, uint16_t(rule), uint16_t(op), parse_number(in.value)};
		append_criterion(store.numbers, c, name);
	}
}

// A strict ordering, as std::sort requires. The value is left out, so two criteria of one rule
// with the same key and operator count as equal.
template <typename T> bool by_key_operator_rule(const T &a, const T &b) {
	if (a.key_hash != b.key_hash)
		return a.key_hash < b.key_hash;
	if (a.op != b.op)
		return a.op < b.op;
	return a.rule < b.rule;
}

} // namespace

const char *operator_short_name(uint32_t op) { return op < NUM_OPERATORS ? OPERATOR_SHORT_NAMES[op] : nullptr; }

uint32_t context_index(const char *name) {
	if (name)
		for (uint32_t i = 0; i < CONTEXT_OTHER; ++i)
			if (strcmp(name, CONTEXT_NAMES[i]) == 0)
				return i;
	return CONTEXT_OTHER;
}

const char *context_name(uint32_t position) {
	return position < CONTEXT_OTHER ? CONTEXT_NAMES[position] : "unknown_context";
}

// The allocator is declared first in the struct and so is built before the arrays that take it.
CriteriaStore::CriteriaStore(engine::EngineAllocatorApi *api, engine::AllocatorObject *handle, int32_t capacity)
    : allocator(api, handle), strings(allocator),
      numbers(allocator), memories{plugin_foundation::Array<MemoryCriterion>(allocator),
                                   plugin_foundation::Array<MemoryCriterion>(allocator),
                                   plugin_foundation::Array<MemoryCriterion>(allocator),
                                   plugin_foundation::Array<MemoryCriterion>(allocator)},
      required(allocator), index(allocator), total_criteria(0), capacity(capacity) {}

CriteriaStore *criteria_store_create(engine::EngineAllocatorApi *api, engine::AllocatorObject *handle,
                                     int32_t capacity) {
	// Runs ahead of the checks, so a create that then fails has reset the debug tables too.
	debug_reset_tables();
	if (!api || !handle)
		return nullptr;
	void *memory = api->allocate(handle, sizeof(CriteriaStore), alignof(CriteriaStore));
	if (!memory)
		return nullptr;
	// Built in place in engine memory, so destroy has to call the destructor by hand instead of
	// using delete.
	return new (memory) CriteriaStore(api, handle, capacity);
}

void criteria_store_destroy(CriteriaStore *store) {
	if (!store)
		return;
	array::free(store->strings);
	array::free(store->numbers);
	for (auto &table : store->memories)
		array::free(table);
	array::free(store->required);
	rule_index_free(store->index);
	// Copied out first, because the destructor ends the member that is still needed to give back
	// the store's own memory.
	plugin_foundation::ApiAllocator allocator = store->allocator;
	store->~CriteriaStore();
	allocator.deallocate(store);
}

int32_t criteria_store_add_refused_rule(CriteriaStore &store, const char *name, uint32_t count) {
	uint64_t total = uint64_t(store.total_criteria) + count;
	// Added in 64 bits and capped, so a huge count from the caller stops at UINT32_MAX instead of
	// wrapping: 4294967290 + 10 gives 4294967295.
	store.total_criteria = total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
	return append_rule(store, name, REQUIRED_NEVER);
}

int32_t criteria_store_add_rule(CriteriaStore &store, const CriterionInput *criteria, uint32_t count,
                                const char *name) {
	if (count > RULE_MAX_NUM_CRITERIA) {
		log_line(LOG_ERROR, "Rule `%s` refused: %u criteria, at most %u.", printable(name), unsigned(count),
		         unsigned(RULE_MAX_NUM_CRITERIA));
		return criteria_store_add_refused_rule(store, name, count);
	}
	// All operators are checked before anything is appended, so a refused rule leaves no criteria
	// in the tables.
	for (uint32_t i = 0; i < count; ++i) {
		uint32_t op = criteria[i].packed & CRITERION_OPERATOR_MASK;
		if (op >= NUM_OPERATORS) {
			log_line(LOG_ERROR, "Rule `%s` refused: criterion %u has invalid operator %u.", printable(name),
			         unsigned(i + 1), unsigned(op));
			return criteria_store_add_refused_rule(store, name, count);
		}
	}
	// A rule without criteria would need nothing to hold, so it gets REQUIRED_NEVER instead of 0.
	int32_t rule = append_rule(store, name, count ? count : uint32_t(REQUIRED_NEVER));
	if (rule < 0)
		return rule;
	for (uint32_t i = 0; i < count; ++i) {
		// Counts every criterion given, including one that add_criterion then drops.
		++store.total_criteria;
		add_criterion(store, criteria[i], uint32_t(rule), name);
	}
	return rule;
}

void criteria_store_sort_rules(CriteriaStore &store) {
	// Ties are ordered so that the draws of OPERATOR_RAND fall to the same
	// criteria on every build of the same rules: the RAND criteria of one key
	// draw in rule order, wherever the other operators sit. Grouping a key's
	// criteria by operator keeps the comparisons of a long range predictable.
	std::sort(array::begin(store.strings), array::end(store.strings),
	          [](const StringCriterion &a, const StringCriterion &b) {
		          // Compares the rule without its equal bit. Comparing the raw field would put
		          // rule 7 NOT_EQUAL (7) ahead of rule 2 EQUAL (0x80000002).
		          return a.key_hash != b.key_hash ? a.key_hash < b.key_hash : string_rule(a) < string_rule(b);
	          });
	std::sort(array::begin(store.numbers), array::end(store.numbers), by_key_operator_rule<NumberCriterion>);
	for (auto &table : store.memories)
		std::sort(array::begin(table), array::end(table), by_key_operator_rule<MemoryCriterion>);
	// Has to follow all the sorts, since the index is built over the ordered tables.
	rule_index_build(store.index, store);
	debug_write_statistics(store);
}

} // namespace criteria_matcher
