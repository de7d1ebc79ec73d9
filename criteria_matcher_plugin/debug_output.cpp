// The dev build's debug output over fixed process-wide tables: texts of
// hashes, rule names and the last query copy, and the traces, dumps and
// statistics written from them. The publicdev build compiles none of it
// (its hooks are the empty inlines of debug_output.h).
#include "criteria_matcher_plugin/debug_output.h"

#ifdef CRITERIA_MATCHER_DEV

#include <string.h>

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/plugin_state.h"
#include "criteria_matcher_plugin/query_matching.h"

namespace criteria_matcher {

using plugin_foundation::LOG_ERROR;
using plugin_foundation::LOG_INFO;
using plugin_foundation::LOG_WARNING;

namespace {

struct DebugString {
	uint32_t hash;
	char text[DEBUG_TEXT_CHARS + 1];
};

struct RuleName {
	// Tells a rule added without a name from one whose name is the empty text; both store an empty
	// text.
	bool has_name;
	char text[DEBUG_TEXT_CHARS + 1];
};

// Lives in static storage, so the counts are zero before the first reset. Entries at or past a
// count are leftovers and must not be read.
struct DebugTables {
	DebugString strings[DEBUG_TABLE_ENTRIES];
	uint32_t num_strings;
	RuleName names[DEBUG_TABLE_ENTRIES];
	uint32_t num_names;
	QueryItem query[DEBUG_QUERY_ITEMS];
	// Counts all copied items: strings, then numbers, then memories. The memory count is not
	// stored; it is this total minus the two counts below.
	uint32_t num_query_items;
	uint32_t num_query_strings; // the copy's fact string and number items lead it
	uint32_t num_query_numbers;
	double game_time;
	bool strings_full_logged; // one line each time a table fills, until the next reset
	bool names_full_logged;
};

DebugTables tables;

// The target must hold DEBUG_TEXT_CHARS + 1 bytes. A text of 200 characters keeps its first 127,
// with the terminator at index 127.
void copy_text(char *to, const char *from) {
	size_t n = strlen(from);
	if (n > DEBUG_TEXT_CHARS)
		n = DEBUG_TEXT_CHARS;
	memcpy(to, from, n);
	to[n] = '\0';
}

// Appends behind what is already copied and silently stops at DEBUG_QUERY_ITEMS, so the order of
// the calls decides which items are lost.
void copy_items(const QueryItem *items, uint32_t count) {
	for (uint32_t i = 0; i < count && tables.num_query_items < DEBUG_QUERY_ITEMS; ++i)
		tables.query[tables.num_query_items++] = items[i];
}

const char *mark(bool marked) { return marked ? "X" : " "; }

// Room for one more entry in a table of DEBUG_TABLE_ENTRIES; a full table
// logs full_line once until the next reset.
bool table_has_room(uint32_t used, bool &full_logged, const char *full_line) {
	if (used < DEBUG_TABLE_ENTRIES)
		return true;
	if (!full_logged)
		log_line(LOG_ERROR, full_line, unsigned(DEBUG_TABLE_ENTRIES));
	// Each table passes its own flag, so the string table filling up does not silence the line for
	// the names.
	full_logged = true;
	return false;
}

} // namespace

// Only counts and flags are cleared. Old texts stay in memory but are out of reach, because every
// lookup stops at the counts.
void debug_reset_tables() {
	tables.num_strings = 0;
	tables.num_names = 0;
	tables.num_query_items = 0;
	tables.num_query_strings = 0;
	tables.num_query_numbers = 0;
	tables.game_time = 0;
	tables.strings_full_logged = false;
	tables.names_full_logged = false;
}

void debug_record_string(uint32_t hash, const char *text) {
	// The first text recorded for a hash wins. This test comes before the room check, so a known
	// hash never logs a full table.
	if (!text || debug_string_of(hash))
		return;
	if (!table_has_room(tables.num_strings, tables.strings_full_logged,
	                    "Debug string table full (%u texts): further texts are not kept."))
		return;
	DebugString &entry = tables.strings[tables.num_strings++];
	entry.hash = hash;
	copy_text(entry.text, text);
}

// A rule's name is found by position, so one call is needed per rule, in rule order, even when the
// name is null. A skipped call would shift all later names by one.
void debug_append_rule_name(const char *name) {
	if (!table_has_room(tables.num_names, tables.names_full_logged,
	                    "Debug rule name table full (%u names): further rules have no name."))
		return;
	RuleName &entry = tables.names[tables.num_names++];
	entry.has_name = name != nullptr;
	copy_text(entry.text, name ? name : "");
}

// Linear search over the recorded texts. The pointer leads into the table itself, so its text can
// change once the tables are reset and filled again.
const char *debug_string_of(uint32_t hash) {
	for (uint32_t i = 0; i < tables.num_strings; ++i)
		if (tables.strings[i].hash == hash)
			return tables.strings[i].text;
	return nullptr;
}

const char *debug_rule_name(uint32_t rule) {
	if (rule >= tables.num_names || !tables.names[rule].has_name)
		return nullptr;
	return tables.names[rule].text;
}

void debug_set_store_level(CriteriaStore &store, int level) { store.debug_level = level; }

void debug_copy_query(const QueryItem *strings, uint32_t num_strings, const QueryItem *numbers, uint32_t num_numbers,
                      const QueryItem *memories, uint32_t num_memories, double game_time) {
	tables.num_query_items = 0;
	copy_items(strings, num_strings);
	// Taken from what was really copied, not from num_strings, so the borders hold when the copy
	// is cut. With 200 strings and 100 numbers, 56 numbers fit, the counts are 200 and 56, and no
	// memory is kept.
	tables.num_query_strings = tables.num_query_items;
	copy_items(numbers, num_numbers);
	tables.num_query_numbers = tables.num_query_items - tables.num_query_strings;
	copy_items(memories, num_memories);
	tables.game_time = game_time;
}

void debug_trace_candidate(const CriteriaStore &store, uint32_t rule, uint32_t counter, bool first) {
	// Exactly level 2: level 3 traces the pick but neither the candidates nor the dump.
	if (store.debug_level != 2)
		return;
	if (first)
		log_line(LOG_INFO, "=====================  ITERATE QUERY ============================================");
	log_line(LOG_INFO, "Suitable rule [%d] found: `%s`  criteria: %d", int(rule), printable(debug_rule_name(rule)),
	         int(counter));
}

void debug_trace_pick(const CriteriaStore &store, uint32_t rule) {
	if (store.debug_level <= 0)
		return;
	log_line(LOG_INFO, "%s", "");
	log_line(LOG_INFO, "Returning rule [%d]: `%s`", int(rule), printable(debug_rule_name(rule)));
	// The dump compares with the stored query copy, so debug_copy_query has to run for this query
	// beforehand.
	if (store.debug_level == 2)
		debug_dump_rule(store, rule);
}

// Prints the copied query, then walks every criterion table of the store for entries of this rule.
// The marks are worked out afresh here from the copy, not taken from the matcher's result.
void debug_dump_rule(const CriteriaStore &store, uint32_t rule) {
	log_line(LOG_INFO, "%s", "");
	log_line(LOG_INFO, "QueryContexts  [gametime: `%f`]:", tables.game_time);
	for (uint32_t i = 0; i < tables.num_query_items; ++i) {
		const QueryItem &item = tables.query[i];
		const char *context = context_name(item_position(item));
		const char *key = printable(debug_string_of(item.key_hash));
		if (item_is_string(item))
			log_line(LOG_INFO, "[%s] `%s` `%s`", context, key, printable(debug_string_of(item_value_hash(item))));
		else
			log_line(LOG_INFO, "[%s] `%s` `%f`", context, key, item.value);
	}
	log_line(LOG_INFO, "%s", "");
	log_line(LOG_INFO, "Rule Critera:");

	// Splits the flat copy into its three runs. With 5 strings, 3 numbers and 10 items in all,
	// numbers start at index 5, memories at 8, and 2 memories remain.
	const QueryItem *fact_strings = tables.query;
	const QueryItem *fact_numbers = tables.query + tables.num_query_strings;
	const QueryItem *memories = fact_numbers + tables.num_query_numbers;
	const uint32_t num_memories = tables.num_query_items - tables.num_query_strings - tables.num_query_numbers;

	for (uint32_t k = 0; k < store.strings.size; ++k) {
		const StringCriterion &c = store.strings.data[k];
		if (string_rule(c) != rule)
			continue;
		// X means that the key and value pair is among the fact strings. The operator is not
		// consulted, so on a NOT_EQUAL line X shows that the excluded value is present.
		bool marked = false;
		for (uint32_t i = 0; i < tables.num_query_strings && !marked; ++i)
			marked = fact_strings[i].key_hash == c.key_hash && item_value_hash(fact_strings[i]) == c.value_hash;
		log_line(LOG_INFO, "[%s] String: `%s` %s `%s`.", mark(marked), printable(debug_string_of(c.key_hash)),
		         string_is_equal(c) ? "EQ" : "NOT_EQUAL", printable(debug_string_of(c.value_hash)));
	}
	for (uint32_t k = 0; k < store.numbers.size; ++k) {
		const NumberCriterion &c = store.numbers.data[k];
		if (c.rule != rule)
			continue;
		// One fact with the same key that passes the comparison is enough, even if others with
		// that key fail.
		bool marked = false;
		for (uint32_t i = 0; i < tables.num_query_numbers && !marked; ++i)
			marked = fact_numbers[i].key_hash == c.key_hash && compare_values(c.op, fact_numbers[i].value, c.value);
		log_line(LOG_INFO, "[%s] Number: `%s` %s `%f`.", mark(marked), printable(debug_string_of(c.key_hash)),
		         printable(operator_short_name(c.op)), c.value);
	}
	for (uint32_t t = 0; t < NUM_MEMORY_TABLES; ++t) {
		for (uint32_t k = 0; k < store.memories[t].size; ++k) {
			const MemoryCriterion &c = store.memories[t].data[k];
			if (c.rule != rule)
				continue;
			// No early exit: when a key occurs several times, the last non-string item counts.
			const QueryItem *last = nullptr;
			for (uint32_t i = 0; i < num_memories; ++i)
				if (memories[i].key_hash == c.key_hash && !item_is_string(memories[i]))
					last = &memories[i];
			// Without such an item there is nothing to compare, and the line keeps its X.
			bool marked = true;
			if (last) {
				// Time-difference tables compare the time passed since the remembered value. At
				// game time 100 a memory of 70 gives 30, which is then compared with the
				// criterion's value.
				double value = MEMORY_TABLE_IS_TIMEDIFF[t] ? tables.game_time - last->value : last->value;
				marked = compare_values(c.op, value, c.value);
			}
			log_line(LOG_INFO, "[%s] Memory: `%s` %s `%f`.", mark(marked), printable(debug_string_of(c.key_hash)),
			         printable(operator_short_name(c.op)), c.value);
		}
	}
	log_line(LOG_INFO, "%s", "");
}

// Names need not be unique: the first rule with this name is dumped. Nameless rules are skipped,
// so an empty name cannot match them.
void debug_rule(const CriteriaStore &store, const char *name) {
	if (name) {
		for (uint32_t i = 0; i < tables.num_names; ++i) {
			if (tables.names[i].has_name && strncmp(tables.names[i].text, name, DEBUG_TEXT_CHARS + 1) == 0) {
				log_line(LOG_INFO, "%s", "");
				log_line(LOG_INFO, "Debug rule `%s`.", name);
				debug_dump_rule(store, i);
				return;
			}
		}
	}
	log_line(LOG_ERROR, "Debug rule. Couldn't find rule `%s`.", printable(name));
}

// Reads only the store's counts, so the numbers hold even where the debug tables were too small
// for all texts or names.
void debug_write_statistics(const CriteriaStore &store) {
	log_line(LOG_WARNING, "Num rules: %d", int(criteria_store_rule_count(store)));
	log_line(LOG_WARNING, "Total number of criteria: %d", int(store.total_criteria));
	log_line(LOG_WARNING, "Num STRING criteria: %d", int(store.strings.size));
	log_line(LOG_WARNING, "Num NUMBER criteria: %d", int(store.numbers.size));
	for (uint32_t t = 0; t < NUM_MEMORY_TABLES; ++t)
		log_line(LOG_WARNING, "Num %s criteria: %d", MEMORY_TABLE_NAMES[t], int(store.memories[t].size));
}

} // namespace criteria_matcher

#endif // CRITERIA_MATCHER_DEV
