// The rule store: every criterion of every rule split into six flat tables
// (strings, numbers, four memory tables) that sort_rules orders by key hash
// and then indexes for queries (rule_index.h). A rule is only its index and
// the number of criteria that must hold for it.
#pragma once

#include <stdint.h>

#include "criteria_matcher_plugin/rule_index.h"
#include "platform/engine/plugin_api.h"
#include "platform/plugin_foundation/allocator.h"
#include "platform/plugin_foundation/array.h"

namespace criteria_matcher {

enum Operator : uint32_t {
	OPERATOR_EQUAL = 0,
	OPERATOR_LT = 1,
	OPERATOR_GT = 2,
	OPERATOR_NOT = 3,
	OPERATOR_LTEQ = 4,
	OPERATOR_GTEQ = 5,
	OPERATOR_NOT_EQUAL = 6,
	OPERATOR_RAND = 7,
	NUM_OPERATORS = 8,
};

/// "EQ", "LT", ... for operators 0..7; null for any other value.
const char *operator_short_name(uint32_t op);

enum ContextIndex : uint32_t {
	CONTEXT_GLOBAL = 0,
	CONTEXT_QUERY = 1,
	CONTEXT_USER = 2,
	CONTEXT_USER_MEMORY = 3,
	CONTEXT_FACTION_MEMORY = 4,
	CONTEXT_OTHER = 5,
};

/// The exact, case-sensitive context names; any other text (and null) gives
/// CONTEXT_OTHER, a fact context.
uint32_t context_index(const char *name);
/// The name of a query context position; positions from 5 on print as
/// "unknown_context".
const char *context_name(uint32_t position);

enum : uint32_t {
	CRITERION_OPERATOR_MASK = 0x3fffffffu,
	CRITERION_TIMEDIFF_BIT = 1u << 30,
	CRITERION_STRING_BIT = 1u << 31,
	REQUIRED_NEVER = 255, // the required count of a rule that can never qualify
};

/// One criterion as add_rule takes it. The texts are borrowed for the call.
struct CriterionInput {
	const char *context;
	const char *key;
	uint32_t packed; // operator in bits 0..29, time-difference flag bit 30, string value bit 31
	const char *value;
};

struct StringCriterion {
	uint32_t key_hash;
	uint32_t rule_and_equal; // rule index in bits 0..30; STRING_EQUAL_BIT set for OPERATOR_EQUAL
	uint32_t value_hash;
};

enum : uint32_t { STRING_EQUAL_BIT = 1u << 31 };

inline uint32_t string_rule(const StringCriterion &c) { return c.rule_and_equal & ~uint32_t(STRING_EQUAL_BIT); }
/// True for OPERATOR_EQUAL, false for OPERATOR_NOT_EQUAL (the only two kept).
inline bool string_is_equal(const StringCriterion &c) { return (c.rule_and_equal & STRING_EQUAL_BIT) != 0; }

struct NumberCriterion {
	uint32_t key_hash;
	uint16_t rule;
	uint16_t op;
	double value;
};

struct MemoryCriterion {
	uint32_t key_hash;
	uint16_t rule;
	uint8_t op;
	uint8_t context;
	double value;
};

enum MemoryTable : uint32_t {
	MEMORY_FACTION_NUMBER = 0,
	MEMORY_FACTION_TIMEDIFF = 1,
	MEMORY_USER_NUMBER = 2,
	MEMORY_USER_TIMEDIFF = 3,
	NUM_MEMORY_TABLES = 4,
};

extern const bool MEMORY_TABLE_IS_TIMEDIFF[NUM_MEMORY_TABLES];
extern const char *const MEMORY_TABLE_NAMES[NUM_MEMORY_TABLES];

struct CriteriaStore {
	CriteriaStore(engine::EngineAllocatorApi *api, engine::AllocatorObject *handle, int32_t capacity);

	plugin_foundation::ApiAllocator allocator;
	plugin_foundation::Array<StringCriterion> strings;
	plugin_foundation::Array<NumberCriterion> numbers;
	plugin_foundation::Array<MemoryCriterion> memories[NUM_MEMORY_TABLES];
	plugin_foundation::Array<uint32_t> required; // per rule index
	/// Built by sort_rules over the rules it found; queries read only this,
	/// so rules added later take part from the next sort_rules on.
	RuleIndex index;
	uint32_t total_criteria;
	int32_t capacity; // kept, never used
#ifdef CRITERIA_MATCHER_DEV
	int debug_level = 0; // 0 to 3
#endif
};

/// Allocates an empty store from the engine allocator. Null when the memory
/// cannot be had. The caller owns the store and gives it back to destroy.
CriteriaStore *criteria_store_create(engine::EngineAllocatorApi *api, engine::AllocatorObject *handle,
                                     int32_t capacity);
/// Frees every table and the store through the allocator it came from;
/// nothing happens for null.
void criteria_store_destroy(CriteriaStore *store);

/// Adds one rule and returns its index. A rule of more than
/// RULE_MAX_NUM_CRITERIA criteria or with an operator outside 0..7 is
/// refused whole with an error line and can never qualify (it still takes
/// its index). -1, with an error line, when the store already holds
/// MAX_RULES rules or has no memory for the rule. criteria is not read when
/// count exceeds RULE_MAX_NUM_CRITERIA.
int32_t criteria_store_add_rule(CriteriaStore &store, const CriterionInput *criteria, uint32_t count, const char *name);
/// Adds a rule that can never qualify, for a caller that found its criteria
/// unreadable; logs nothing itself. Same index rules as add_rule.
int32_t criteria_store_add_refused_rule(CriteriaStore &store, const char *name, uint32_t count);
/// Sorts the six tables by key hash (ties by operator and rule index) and
/// rebuilds the index that queries read; dev builds then write the store
/// statistics.
void criteria_store_sort_rules(CriteriaStore &store);

inline uint32_t criteria_store_rule_count(const CriteriaStore &store) { return store.required.size; }

} // namespace criteria_matcher
