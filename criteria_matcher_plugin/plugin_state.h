// Process-wide state of the rule plug-in: the plug-in's named allocator
// (the engine APIs themselves stay in the SDK's registry), the three query
// item buffers, the random generator shared by every store, the current
// store and the record of live stores. One instance per loaded plug-in, unguarded: the engine
// calls the module from one thread at a time.
#pragma once

#include <stdint.h>

#include "platform/engine/plugin_api.h"
#include "platform/plugin_foundation/allocator.h"
#include "platform/plugin_foundation/api_registry.h"
#include "platform/plugin_foundation/array.h"

namespace criteria_matcher {

struct QueryItem;
struct CriteriaStore;

/// Sizes of the query lists and of a store, fixed by the item buffers and by
/// the per-rule counters of a match.
enum : uint32_t {
	MAX_STRING_ITEMS = 64,
	MAX_NUMBER_ITEMS = 64,
	MAX_MEMORY_ITEMS = 128,
	MAX_RULES = 4096,
	MAX_CANDIDATES = 64,
	RULE_MAX_NUM_CRITERIA = 12,
};

extern const char *const LOG_SYSTEM; // "Dialogue"

struct PluginState {
	engine::AllocatorObject *allocator; // made through the registry's allocator API
	QueryItem *string_items;            // MAX_STRING_ITEMS
	QueryItem *number_items;            // MAX_NUMBER_ITEMS
	QueryItem *memory_items;            // MAX_MEMORY_ITEMS
	CriteriaStore *current_store;
	int debug_level; // read by dev builds only
};

/// The one state record of the plug-in.
PluginState &plugin_state();

/// Loads the engine SDK's API registry and makes the allocator
/// "criteria_matcher_plugin" when the allocator API is there. Missing APIs
/// stay null in the registry and are tested by users.
void take_engine_services(engine::GetEngineApiFunction get_engine_api);
/// Allocates the three item buffers from the plug-in allocator; a buffer
/// that cannot be had stays null and queries then refuse to run.
void allocate_item_buffers();
/// Frees the item buffers and the live-store record, destroys the allocator
/// and clears the registry. Stores the scripts left alive are not touched.
void release_engine_services();

/// One formatted line on "Dialogue", cut at 255 characters.
void log_line(plugin_foundation::LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/// A text for a log line's %s: the text itself, or "(null)" when there is none.
inline const char *printable(const char *text) { return text ? text : "(null)"; }

/// The generator shared by every store, OPERATOR_RAND and the final pick:
/// advances state to state * 1664525 + 1013904223 and returns the new state.
uint32_t random_draw();
uint32_t random_state();
void set_random_state(uint32_t state);

/// The record of stores returned by initialize and not yet destroyed, so a
/// stale or foreign pointer from a script is told from a live store. add
/// returns false when the record cannot grow.
bool live_stores_add(CriteriaStore *store);
void live_stores_remove(CriteriaStore *store);
bool live_stores_contains(const void *pointer);

} // namespace criteria_matcher
