/*
 * Binds the rule store and the query matcher to Lua. A script gets a store from initialize as a
 * bare pointer and hands it back as argument 1, where it is checked against the list of live
 * stores before use. Rules are read from Lua tables into a local array, and query contexts are
 * flattened into item buffers that the plug-in state holds for all stores. That state also
 * remembers the current store, which the dev functions use instead of an argument. Failures are
 * logged and give the script no value or a refused rule.
 */
#include "criteria_matcher_plugin/lua_module.h"

#include <stdint.h>

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/debug_output.h"
#include "criteria_matcher_plugin/plugin_state.h"
#include "criteria_matcher_plugin/query_matching.h"

namespace criteria_matcher {

using plugin_foundation::LOG_ERROR;

namespace {

const char *const MODULE = "CriteriaMatcher";
const int32_t DEFAULT_CAPACITY = 1024;
// A context position must fit the item's flag bits above the string bit.
const size_t MAX_CONTEXT_POSITIONS = size_t(1) << 30;

// Only a pointer that initialize returned and destroy has not taken back is
// a store; anything else is refused before it is dereferenced.
CriteriaStore *store_argument(lua_State *L, const char *function) {
	// The type only proves that the value is some address; the list lookup is what ties it to a
	// store.
	if (lua_type(L, 1) == LUA_TLIGHTUSERDATA) {
		void *pointer = lua_touserdata(L, 1);
		if (live_stores_contains(pointer))
			return static_cast<CriteriaStore *>(pointer);
	}
	log_line(LOG_ERROR, "CriteriaMatcher.%s: argument 1 is not a live store.", function);
	return nullptr;
}

// A text argument or criterion field: a string, or a number read as its
// text; null for any other value.
const char *text_field(lua_State *L, int index) {
	int type = lua_type(L, index);
	if (type != LUA_TSTRING && type != LUA_TNUMBER)
		return nullptr;
	// On a number this replaces the stack value with its text, so a caller that cares about the
	// original type must ask for it first.
	return lua_tolstring(L, index, nullptr);
}

// A rule index as the one result; -1 gives no result.
int return_rule(lua_State *L, int32_t rule) {
	if (rule < 0)
		return 0;
	lua_pushinteger(L, rule);
	return 1;
}

int initialize_static_values(lua_State *L) {
	static const struct {
		const char *name;
		double value;
	} constants[] = {
	    {"OPERATOR_EQUAL", OPERATOR_EQUAL},
	    {"OPERATOR_LT", OPERATOR_LT},
	    {"OPERATOR_GT", OPERATOR_GT},
	    {"OPERATOR_NOT", OPERATOR_NOT},
	    {"OPERATOR_LTEQ", OPERATOR_LTEQ},
	    {"OPERATOR_GTEQ", OPERATOR_GTEQ},
	    {"OPERATOR_NOT_EQUAL", OPERATOR_NOT_EQUAL},
	    {"OPERATOR_RAND", OPERATOR_RAND},
	    {"RULE_MAX_NUM_CRITERIA", RULE_MAX_NUM_CRITERIA},
	};
	for (const auto &c : constants) {
		// The module table is fetched and popped in each round, which leaves the stack level on
		// every path.
		lua_getglobal(L, MODULE);
		if (!lua_istable(L, -1)) {
			lua_pop(L, 1);
			log_line(LOG_ERROR, "CriteriaMatcher.initialize_static_values: the module table is missing.");
			return 0;
		}
		lua_pushstring(L, c.name);
		lua_pushnumber(L, c.value);
		// The key and value lie above the table, hence -3. The raw set bypasses any metatable on
		// the module.
		lua_rawset(L, -3);
		lua_pop(L, 1);
	}
	return 0;
}

int initialize(lua_State *L) {
	// Only a real number counts: the string "512" has type string and gives the default of 1024.
	int32_t capacity = lua_type(L, 1) == LUA_TNUMBER ? int32_t(lua_tointeger(L, 1)) : DEFAULT_CAPACITY;
	PluginState &state = plugin_state();
	CriteriaStore *store =
	    criteria_store_create(plugin_foundation::api_registry().allocator, state.allocator, capacity);
	if (!store) {
		log_line(LOG_ERROR, "CriteriaMatcher.initialize: could not allocate a store.");
		return 0;
	}
	// An unlisted store would be refused by every later call and could never be destroyed from
	// Lua, so it is released at once.
	if (!live_stores_add(store)) {
		criteria_store_destroy(store);
		log_line(LOG_ERROR, "CriteriaMatcher.initialize: could not allocate a store.");
		return 0;
	}
	state.current_store = store;
#ifdef CRITERIA_MATCHER_DEV
	// Carries over a level that set_debug chose before this store existed.
	store->debug_level = state.debug_level;
#endif
	// Lua does not collect what a light userdata points to, so the store lives until destroy is
	// called.
	lua_pushlightuserdata(L, store);
	return 1;
}

int add_rule(lua_State *L) {
	CriteriaStore *store = store_argument(L, "add_rule");
	if (!store)
		return 0;
	const char *name = text_field(L, 2);
	// The count comes from the script, not from the table's length. A missing or non-numeric
	// argument reads as 0, which makes a rule without criteria.
	lua_Integer n = lua_tointeger(L, 3);
	int32_t rule;
	if (n < 0) {
		log_line(LOG_ERROR, "Rule `%s` refused: invalid criterion count %ld.", printable(name), long(n));
		rule = criteria_store_add_refused_rule(*store, name, 0);
	} else if (uint64_t(n) > RULE_MAX_NUM_CRITERIA) {
		// Capped because a plain cast would wrap: 4294967297 would become 1 and look like a valid
		// count. No criteria are read on this path.
		uint32_t count = uint64_t(n) > UINT32_MAX ? UINT32_MAX : uint32_t(n);
		rule = criteria_store_add_rule(*store, nullptr, count, name);
	} else {
		// Every criterion table and converted text stays on the stack until
		// the store has hashed the texts.
		const uint32_t count = uint32_t(n);
		CriterionInput inputs[RULE_MAX_NUM_CRITERIA];
		// Each criterion leaves four values on the stack, its table and three texts; the other 4
		// slots are spare room for short-lived values. Ten criteria ask for 44 slots, more than
		// Lua grants by default.
		bool readable = lua_checkstack(L, int(count) * 4 + 4) && (count == 0 || lua_type(L, 4) == LUA_TTABLE);
		uint32_t bad = 0;
		for (uint32_t i = 0; readable && i < count; ++i) {
			lua_rawgeti(L, 4, int(i + 1));
			// An absolute index, since the pushes below would shift a negative one.
			int table = lua_gettop(L);
			if (!lua_istable(L, table)) {
				readable = false, bad = i + 1;
				break;
			}
			lua_rawgeti(L, table, 1);
			lua_rawgeti(L, table, 2);
			// The value, field 4, is pushed before the operator, field 3, so that the three texts
			// lie side by side at table + 1 to table + 3.
			lua_rawgeti(L, table, 4);
			CriterionInput &in = inputs[i];
			in.context = text_field(L, table + 1);
			in.key = text_field(L, table + 2);
			// Has to be read before text_field, which turns a number into a string in place;
			// afterwards 5 and "5" would look the same.
			bool is_string = lua_type(L, table + 3) == LUA_TSTRING;
			in.value = text_field(L, table + 3);
			lua_rawgeti(L, table, 3);
			// Masked so that stray bits in the script's number cannot set the flags that are
			// combined with it below.
			uint32_t op = uint32_t(lua_tointeger(L, -1)) & CRITERION_OPERATOR_MASK;
			lua_pop(L, 1);
			lua_rawgeti(L, table, 5);
			bool timediff = lua_toboolean(L, -1) != 0;
			lua_pop(L, 1);
			in.packed = op | (timediff ? CRITERION_TIMEDIFF_BIT : 0u) | (is_string ? CRITERION_STRING_BIT : 0u);
			if (!in.context || !in.key || !in.value)
				readable = false, bad = i + 1;
		}
		if (readable) {
			rule = criteria_store_add_rule(*store, inputs, count, name);
		} else {
			// A bad of 0 means that the loop never ran: argument 4 is no table, or the stack could
			// not grow.
			if (bad)
				log_line(LOG_ERROR, "Rule `%s` refused: criterion %u lacks a readable context, key or value.",
				         printable(name), unsigned(bad));
			else
				log_line(LOG_ERROR, "Rule `%s` refused: its criteria are not a table.", printable(name));
			rule = criteria_store_add_refused_rule(*store, name, count);
		}
	}
	return return_rule(L, rule);
}

int iterate_query(lua_State *L) {
	CriteriaStore *store = store_argument(L, "iterate_query");
	if (!store)
		return 0;
	PluginState &state = plugin_state();
	// Set before the other arguments are checked, so even a refused query switches the store that
	// the dev functions work on.
	state.current_store = store;
	if (!state.string_items || !state.number_items || !state.memory_items) {
		log_line(LOG_ERROR, "CriteriaMatcher.iterate_query: no query buffers.");
		return 0;
	}
	if (lua_type(L, 2) != LUA_TTABLE) {
		log_line(LOG_ERROR, "CriteriaMatcher.iterate_query: argument 2 is not an array of contexts.");
		return 0;
	}
	QueryLists lists;
	query_begin(lists, state.string_items, state.number_items, state.memory_items);
	size_t length = lua_objlen(L, 2);
	if (length > MAX_CONTEXT_POSITIONS)
		length = MAX_CONTEXT_POSITIONS;
	for (size_t position = 1; position <= length; ++position) {
		lua_rawgeti(L, 2, int(position));
		// An entry that is no table is skipped but keeps its place: in {a, false, b} the facts of
		// b get position 2, not 1.
		if (lua_istable(L, -1)) {
			lua_pushnil(L);
			while (lua_next(L, -2)) {
				// Only string keys: converting a number key in place would
				// break the traversal.
				if (lua_type(L, -2) == LUA_TSTRING) {
					const char *key = lua_tolstring(L, -2, nullptr);
					uint32_t p = uint32_t(position - 1);
					switch (lua_type(L, -1)) {
					case LUA_TNUMBER:
						query_add_item(lists, *store, p, key, VALUE_NUMBER, lua_tonumber(L, -1), nullptr);
						break;
					case LUA_TSTRING:
						query_add_item(lists, *store, p, key, VALUE_STRING, 0, lua_tolstring(L, -1, nullptr));
						break;
					case LUA_TBOOLEAN:
						// Booleans travel in the numeric value as 1 or 0; VALUE_BOOLEAN tells them
						// from numbers.
						query_add_item(lists, *store, p, key, VALUE_BOOLEAN, lua_toboolean(L, -1) ? 1 : 0, nullptr);
						break;
					default:
						break;
					}
				}
				// Drops the value but leaves the key, which lua_next needs to find the next pair.
				lua_pop(L, 1);
			}
		}
		lua_pop(L, 1);
	}
	// A missing game time reads as 0.
	double game_time = lua_tonumber(L, 3);
	query_finish(lists);
	return return_rule(L, database_iterate_query_opt(*store, lists.strings, lists.num_strings, lists.numbers,
	                                                 lists.num_numbers, lists.memories, lists.num_memories, game_time));
}

int destroy(lua_State *L) {
	CriteriaStore *store = store_argument(L, "destroy");
	if (!store)
		return 0;
	// Unlisted before it is freed, so a second destroy with the same pointer is refused instead of
	// reaching released memory.
	live_stores_remove(store);
	PluginState &state = plugin_state();
	// The dev functions use current_store without the live check, so it must not outlive the
	// store.
	if (state.current_store == store)
		state.current_store = nullptr;
	criteria_store_destroy(store);
	return 0;
}

int sort_rules(lua_State *L) {
	CriteriaStore *store = store_argument(L, "sort_rules");
	if (store)
		criteria_store_sort_rules(*store);
	return 0;
}

#ifdef CRITERIA_MATCHER_DEV
int debug_rule_function(lua_State *L) {
	// Works on the store last created or queried; add_rule does not change which one that is.
	CriteriaStore *store = plugin_state().current_store;
	if (!store)
		return 0;
	debug_rule(*store, text_field(L, 1));
	return 0;
}

int set_debug(lua_State *L) {
	lua_Integer level = lua_tointeger(L, 1);
	// Clamped before narrowing to int: -1 gives 0 and 7 gives 3.
	int clamped = level < 0 ? 0 : level > 3 ? 3 : int(level);
	PluginState &state = plugin_state();
	// Kept for stores created later. Of the existing ones only the current store changes; others
	// keep their level.
	state.debug_level = clamped;
	if (state.current_store)
		state.current_store->debug_level = clamped;
	return 0;
}
#endif

} // namespace

void register_lua_module(engine::EngineLuaApi &lua) {
	lua.add_module_function(MODULE, "initialize_static_values", initialize_static_values);
	lua.add_module_function(MODULE, "initialize", initialize);
	lua.add_module_function(MODULE, "add_rule", add_rule);
	lua.add_module_function(MODULE, "iterate_query", iterate_query);
	lua.add_module_function(MODULE, "destroy", destroy);
	lua.add_module_function(MODULE, "sort_rules", sort_rules);
#ifdef CRITERIA_MATCHER_DEV
	lua.add_module_function(MODULE, "debug_rule", debug_rule_function);
	lua.add_module_function(MODULE, "set_debug", set_debug);
#endif
}

} // namespace criteria_matcher
