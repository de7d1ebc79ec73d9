// Dev builds only: readable texts for the stored hashes, rule names, a copy
// of the last query, query traces, rule dumps and store statistics, all on
// the "Dialogue" log. Process-wide fixed tables that describe the store
// created last; further entries past their size are dropped, longer texts
// cut at 127 characters. The publicdev build has the same hooks as empty
// inline functions, so the store and the matcher call them unconditionally.
#pragma once

#include <stdint.h>

#include "platform/plugin_foundation/profile_scope.h"

namespace criteria_matcher {

struct CriteriaStore;
struct QueryItem;

enum : uint32_t {
	DEBUG_TABLE_ENTRIES = 4096,
	DEBUG_TEXT_CHARS = 127,
	DEBUG_QUERY_ITEMS = 256,
};

#ifdef CRITERIA_MATCHER_DEV

/// The profiler scope of a phase of a query.
typedef plugin_foundation::ProfileScope DevProfileScope;

/// Empties the hash-to-text table, the rule names and the query copy.
void debug_reset_tables();
/// Records the text of a hash unless the hash is there already.
void debug_record_string(uint32_t hash, const char *text);
/// Appends a rule's name (null: a rule without a name).
void debug_append_rule_name(const char *name);
/// The recorded text of a hash, or null.
const char *debug_string_of(uint32_t hash);
/// The name at a rule index, or null.
const char *debug_rule_name(uint32_t rule);
/// Gives a store the process-wide debug level.
void debug_set_store_level(CriteriaStore &store, int level);

/// Copies the three lists back to back with the game time.
void debug_copy_query(const QueryItem *strings, uint32_t num_strings, const QueryItem *numbers, uint32_t num_numbers,
                      const QueryItem *memories, uint32_t num_memories, double game_time);
/// Traces one qualifying rule at level 2 (the banner before the first).
void debug_trace_candidate(const CriteriaStore &store, uint32_t rule, uint32_t counter, bool first);
/// Traces the picked rule at levels above 0, and dumps it at level 2.
void debug_trace_pick(const CriteriaStore &store, uint32_t rule);
/// Writes the rule's criteria against the last query copy.
void debug_dump_rule(const CriteriaStore &store, uint32_t rule);
/// Looks a rule up by name and dumps it, or logs that it is not there.
void debug_rule(const CriteriaStore &store, const char *name);
/// The store statistics, at warning level.
void debug_write_statistics(const CriteriaStore &store);

#else

// The publicdev build keeps none of it: every hook compiles to nothing.
struct DevProfileScope {
	explicit DevProfileScope(const char *) {}
};
inline void debug_reset_tables() {}
inline void debug_record_string(uint32_t, const char *) {}
inline void debug_append_rule_name(const char *) {}
inline void debug_set_store_level(CriteriaStore &, int) {}
inline void debug_copy_query(const QueryItem *, uint32_t, const QueryItem *, uint32_t, const QueryItem *, uint32_t,
                             double) {}
inline void debug_trace_candidate(const CriteriaStore &, uint32_t, uint32_t, bool) {}
inline void debug_trace_pick(const CriteriaStore &, uint32_t) {}
inline void debug_write_statistics(const CriteriaStore &) {}

#endif

} // namespace criteria_matcher
