// Drives the store directly with the reference matcher's rule and item
// records, the way the Lua module hands them over, so the differential test
// and the benchmark feed every matcher from one description. Needs
// plugin_services::start first.
#pragma once

#include <vector>

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/plugin_state.h"
#include "criteria_matcher_plugin/query_matching.h"
#include "criteria_matcher_plugin/tests/old_matcher.h"
#include "criteria_matcher_plugin/tests/reference_matcher.h"

namespace store_driver {

namespace cm = criteria_matcher;

/// A store over the plug-in's allocator with the default capacity; null
/// when it cannot be had.
inline cm::CriteriaStore *create_store() {
	return cm::criteria_store_create(plugin_foundation::api_registry().allocator, cm::plugin_state().allocator, 1024);
}

/// Adds one rule named "rule" and returns what add_rule returns.
inline int add_rule(cm::CriteriaStore &store, const std::vector<reference::Criterion> &criteria) {
	std::vector<cm::CriterionInput> inputs;
	for (const auto &c : criteria)
		inputs.push_back(
		    {c.context.c_str(), c.key.c_str(),
		     c.op | (c.timediff ? cm::CRITERION_TIMEDIFF_BIT : 0u) | (c.is_string ? cm::CRITERION_STRING_BIT : 0u),
		     c.value.c_str()});
	return cm::criteria_store_add_rule(store, inputs.data(), uint32_t(inputs.size()), "rule");
}

/// Builds the items into the plug-in's query buffers, as iterate_query
/// does.
inline cm::QueryLists build_query(const std::vector<reference::Item> &items) {
	cm::PluginState &s = cm::plugin_state();
	cm::QueryLists lists;
	cm::query_begin(lists, s.string_items, s.number_items, s.memory_items);
	for (const auto &item : items) {
		cm::ValueKind kind = item.kind == reference::NUMBER   ? cm::VALUE_NUMBER
		                     : item.kind == reference::STRING ? cm::VALUE_STRING
		                                                      : cm::VALUE_BOOLEAN;
		cm::query_add_item(lists, item.position, item.key.c_str(), kind, item.number, item.text.c_str());
	}
	cm::query_finish(lists);
	return lists;
}

/// Builds the items and matches them with the plug-in's matcher.
inline int query(cm::CriteriaStore &store, const std::vector<reference::Item> &items, double game_time) {
	cm::QueryLists lists = build_query(items);
	return cm::database_iterate_query_opt(store, lists.strings, lists.num_strings, lists.numbers, lists.num_numbers,
	                                      lists.memories, lists.num_memories, game_time);
}

/// The same with the earlier matcher.
inline int query_old(const cm::CriteriaStore &store, const std::vector<reference::Item> &items, double game_time) {
	cm::QueryLists lists = build_query(items);
	return old_matcher::iterate_query(store, lists.strings, lists.num_strings, lists.numbers, lists.num_numbers,
	                                  lists.memories, lists.num_memories, game_time);
}

} // namespace store_driver
