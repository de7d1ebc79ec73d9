// Query matching: the script's facts become QueryItems in three lists, and
// database_iterate_query_opt finds the rules whose count of criteria those
// items make hold equals their required count, checking only the rules the
// store's index names for the query, then picks one qualifying rule with
// the shared random generator.
#pragma once

#include <stdint.h>
#include <string.h>

namespace criteria_matcher {

struct CriteriaStore;

enum : uint32_t {
	ITEM_STRING_BIT = 1u,
	ITEM_POSITION_SHIFT = 1,
};

struct QueryItem {
	uint32_t key_hash;
	double value;   // a string item keeps its value hash in the low 32 bits of this field's bit pattern
	uint32_t flags; // bit 0 string item; bits 1 and up the context position
};
static_assert(sizeof(QueryItem) == 24, "the item buffers hold 64, 64 and 128 items");

inline uint32_t item_position(const QueryItem &item) { return item.flags >> ITEM_POSITION_SHIFT; }
inline bool item_is_string(const QueryItem &item) { return (item.flags & ITEM_STRING_BIT) != 0; }
inline uint32_t item_value_hash(const QueryItem &item) {
	uint64_t bits;
	memcpy(&bits, &item.value, sizeof bits);
	return uint32_t(bits);
}

/// Rounds to single precision the way the hardware does, without a
/// conversion the language leaves undefined for values beyond float's range.
double round_to_single(double value);

enum ValueKind { VALUE_NUMBER, VALUE_STRING, VALUE_BOOLEAN };

/// The three lists of one query over caller-owned buffers. Items past a
/// list's capacity are dropped and remembered for one error line; the
/// capacity counts every item that reaches a list.
struct QueryLists {
	QueryItem *strings;
	QueryItem *numbers;
	QueryItem *memories;
	uint32_t num_strings, num_numbers, num_memories;
	uint32_t seen_strings, seen_numbers, seen_memories;
	uint32_t dropped;
};

/// Empties the lists over the given buffers (64, 64 and 128 items).
void query_begin(QueryLists &lists, QueryItem *strings, QueryItem *numbers, QueryItem *memories);
/// Builds one item from a context position, a key text and a value and puts
/// it on its list unless the list is full. text is read only for
/// VALUE_STRING.
void query_add_item(QueryLists &lists, uint32_t position, const char *key, ValueKind kind, double number,
                    const char *text);
/// The same with the key text, and a string value's text, hashed already.
void query_add_hashed_item(QueryLists &lists, uint32_t position, uint32_t key_hash, ValueKind kind, double number,
                           uint32_t text_hash);
/// Sorts the memory list by key hash (stable) and logs one error line when
/// items were dropped for want of room.
void query_finish(QueryLists &lists);

/// One OPERATOR_* comparison, query value first; OPERATOR_RAND draws.
/// op must be below NUM_OPERATORS.
bool compare_values(uint32_t op, double query_value, double criterion_value);

/// Matches the lists against a sorted store and returns the picked rule
/// index, or -1 when none qualifies. Only rules present at the store's last
/// sort_rules take part. The generator ends where drawing once for every
/// RAND criterion of each item's key, and once for the pick, leaves it.
/// Allocates nothing.
int32_t database_iterate_query_opt(CriteriaStore &store, const QueryItem *strings, uint32_t num_strings,
                                   const QueryItem *numbers, uint32_t num_numbers, const QueryItem *memories,
                                   uint32_t num_memories, double game_time);

} // namespace criteria_matcher
