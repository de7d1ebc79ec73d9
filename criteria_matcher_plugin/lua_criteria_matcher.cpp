// CriteriaMatcher's functions, one short binding each: read the arguments,
// call one operation of the store or the matcher, push the result. Criterion
// tables and query contexts are read by the two readers below. The bindings
// call the Lua 5.1 library the plug-in links; the engine's Lua API only adds
// them to the module at setup.
#include "criteria_matcher_plugin/lua_criteria_matcher.h"

#include <stdint.h>
#include <string.h>

#include "criteria_matcher_plugin/criteria_store.h"
#include "criteria_matcher_plugin/debug_output.h"
#include "criteria_matcher_plugin/murmur_hash2.h"
#include "criteria_matcher_plugin/plugin_state.h"
#include "criteria_matcher_plugin/query_matching.h"
#include "platform/plugin_foundation/linked_lua.h"
#include "platform/plugin_foundation/lua_binding.h"

namespace criteria_matcher {

using plugin_foundation::LOG_ERROR;
using plugin_foundation::push_raw_index;
using plugin_foundation::text_value;

namespace {

const char *const MODULE = "CriteriaMatcher";
const int32_t DEFAULT_CAPACITY = 1024;
// A context position must fit the item's flag bits above the string bit.
const size_t MAX_CONTEXT_POSITIONS = size_t(1) << 30;

// The stack functions the shared binding helpers take: the library's own.
constexpr plugin_foundation::LinkedLua liblua{};

// Only a pointer that initialize returned and destroy has not taken back is
// a store; anything else is refused before it is dereferenced.
CriteriaStore *store_argument(lua_State *L, const char *function) {
	if (lua_type(L, 1) == LUA_TLIGHTUSERDATA) {
		void *pointer = lua_touserdata(L, 1);
		if (live_stores_contains(pointer))
			return static_cast<CriteriaStore *>(pointer);
	}
	log_line(LOG_ERROR, "CriteriaMatcher.%s: argument 1 is not a live store.", function);
	return nullptr;
}

// A rule index as the one result; -1 gives no result.
int return_rule(lua_State *L, int32_t rule) {
	if (rule < 0)
		return 0;
	lua_pushinteger(L, rule);
	return 1;
}

// ---------------------------------------------------------------- readers

enum CriteriaReading { CRITERIA_READABLE, CRITERIA_NOT_A_TABLE, CRITERION_UNREADABLE };

// One criterion table {context, key, operator, value, timediff} read with
// raw gets. The three texts stay on the stack (pushed here) until the caller
// drops them, so the pointers in `in` live that long. False when the entry
// is no table or lacks a readable context, key or value.
bool read_criterion(lua_State *L, int array, int i, CriterionInput &in) {
	if (push_raw_index(liblua, L, array, i) != LUA_TTABLE)
		return false;
	int table = lua_gettop(L);
	lua_rawgeti(L, table, 1);
	lua_rawgeti(L, table, 2);
	lua_rawgeti(L, table, 4);
	in.context = text_value(liblua, L, table + 1);
	in.key = text_value(liblua, L, table + 2);
	bool is_string = lua_type(L, table + 3) == LUA_TSTRING;
	in.value = text_value(liblua, L, table + 3);
	lua_rawgeti(L, table, 3);
	uint32_t op = uint32_t(lua_tointeger(L, -1)) & CRITERION_OPERATOR_MASK;
	lua_pop(L, 1);
	lua_rawgeti(L, table, 5);
	bool timediff = lua_toboolean(L, -1) != 0;
	lua_pop(L, 1);
	in.packed = op | (timediff ? CRITERION_TIMEDIFF_BIT : 0u) | (is_string ? CRITERION_STRING_BIT : 0u);
	return in.context && in.key && in.value;
}

// The first count criteria of the array at `array`; bad is the 1-based
// position of the first unreadable one. Every table and converted text stays
// on the stack until the caller resets it, so the texts outlive add_rule.
CriteriaReading read_criteria(lua_State *L, int array, uint32_t count, CriterionInput *inputs, uint32_t &bad) {
	bad = 0;
	if (!lua_checkstack(L, int(count) * 4 + 4) || (count != 0 && lua_type(L, array) != LUA_TTABLE))
		return CRITERIA_NOT_A_TABLE;
	for (uint32_t i = 0; i < count; ++i) {
		if (!read_criterion(L, array, int(i + 1), inputs[i])) {
			bad = i + 1;
			return CRITERION_UNREADABLE;
		}
	}
	return CRITERIA_READABLE;
}

// The hash of a Lua string as a C text: up to its first zero byte, like
// every text the store hashed, found within the length Lua knows.
uint32_t hash_lua_text(const char *text, size_t length) {
	const void *zero = memchr(text, 0, length);
	return murmur_hash2(text, zero ? size_t(static_cast<const char *>(zero) - text) : length, 0);
}

// One fact of a context table: the key at -2, the value at -1. Only string
// keys: converting a number key in place would break the traversal.
void read_fact(lua_State *L, QueryLists &lists, uint32_t position) {
	if (lua_type(L, -2) != LUA_TSTRING)
		return;
	size_t length;
	const char *key = lua_tolstring(L, -2, &length);
	uint32_t key_hash = hash_lua_text(key, length);
	switch (lua_type(L, -1)) {
	case LUA_TNUMBER:
		query_add_hashed_item(lists, position, key_hash, VALUE_NUMBER, lua_tonumber(L, -1), 0);
		break;
	case LUA_TSTRING: {
		const char *text = lua_tolstring(L, -1, &length);
		query_add_hashed_item(lists, position, key_hash, VALUE_STRING, 0, hash_lua_text(text, length));
		break;
	}
	case LUA_TBOOLEAN:
		query_add_hashed_item(lists, position, key_hash, VALUE_BOOLEAN, lua_toboolean(L, -1) ? 1 : 0, 0);
		break;
	default:
		break;
	}
}

// The contexts array at `contexts`: each integer position from 1 to its
// length that holds a table gives its facts, with the position minus 1.
// Only the positions the array holds are visited, in ascending order.
void read_query_contexts(lua_State *L, int contexts, QueryLists &lists) {
	size_t length = lua_objlen(L, contexts);
	if (length > MAX_CONTEXT_POSITIONS)
		length = MAX_CONTEXT_POSITIONS;
	plugin_foundation::for_each_index(liblua, L, contexts, lua_Integer(length), [&](lua_Integer position) {
		if (push_raw_index(liblua, L, contexts, int(position)) == LUA_TTABLE) {
			uint32_t p = uint32_t(position - 1);
			plugin_foundation::for_each_pair(liblua, L, -1, [&] { read_fact(L, lists, p); });
		}
		lua_pop(L, 1);
	});
}

// ---------------------------------------------------------------- functions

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
	lua_getfield(L, LUA_GLOBALSINDEX, MODULE);
	if (!plugin_foundation::is_table(liblua, L, -1)) {
		lua_pop(L, 1);
		log_line(LOG_ERROR, "CriteriaMatcher.initialize_static_values: the module table is missing.");
		return 0;
	}
	for (const auto &c : constants)
		plugin_foundation::raw_set_number_field(liblua, L, -1, c.name, c.value);
	lua_pop(L, 1);
	return 0;
}

int initialize(lua_State *L) {
	int32_t capacity = lua_type(L, 1) == LUA_TNUMBER ? int32_t(lua_tointeger(L, 1)) : DEFAULT_CAPACITY;
	PluginState &state = plugin_state();
	CriteriaStore *store =
	    criteria_store_create(plugin_foundation::api_registry().allocator, state.allocator, capacity);
	if (!store || !live_stores_add(store)) {
		criteria_store_destroy(store);
		log_line(LOG_ERROR, "CriteriaMatcher.initialize: could not allocate a store.");
		return 0;
	}
	state.current_store = store;
	debug_set_store_level(*store, state.debug_level);
	lua_pushlightuserdata(L, store);
	return 1;
}

// Every function reads all its arguments before it looks at the store:
// converting a number to its text can run the garbage collector, and a
// finaliser may destroy the very store the call was given.

int add_rule(lua_State *L) {
	const char *name = text_value(liblua, L, 2);
	lua_Integer n = lua_tointeger(L, 3);
	CriterionInput inputs[RULE_MAX_NUM_CRITERIA];
	uint32_t bad = 0;
	CriteriaReading reading = CRITERIA_READABLE;
	if (n >= 0 && uint64_t(n) <= RULE_MAX_NUM_CRITERIA)
		reading = read_criteria(L, 4, uint32_t(n), inputs, bad);
	CriteriaStore *store = store_argument(L, "add_rule");
	if (!store)
		return 0;
	int32_t rule;
	if (n < 0) {
		log_line(LOG_ERROR, "Rule `%s` refused: invalid criterion count %ld.", printable(name), long(n));
		rule = criteria_store_add_refused_rule(*store, name, 0);
	} else if (uint64_t(n) > RULE_MAX_NUM_CRITERIA) {
		uint32_t count = uint64_t(n) > UINT32_MAX ? UINT32_MAX : uint32_t(n);
		rule = criteria_store_add_rule(*store, nullptr, count, name);
	} else {
		const uint32_t count = uint32_t(n);
		switch (reading) {
		case CRITERIA_READABLE:
			rule = criteria_store_add_rule(*store, inputs, count, name);
			break;
		case CRITERION_UNREADABLE:
			log_line(LOG_ERROR, "Rule `%s` refused: criterion %u lacks a readable context, key or value.",
			         printable(name), unsigned(bad));
			rule = criteria_store_add_refused_rule(*store, name, count);
			break;
		default:
			log_line(LOG_ERROR, "Rule `%s` refused: its criteria are not a table.", printable(name));
			rule = criteria_store_add_refused_rule(*store, name, count);
			break;
		}
	}
	return return_rule(L, rule);
}

int iterate_query(lua_State *L) {
	PluginState &state = plugin_state();
	const bool has_buffers = state.string_items && state.number_items && state.memory_items;
	const bool has_contexts = lua_type(L, 2) == LUA_TTABLE;
	QueryLists lists;
	query_begin(lists, state.string_items, state.number_items, state.memory_items);
	if (has_buffers && has_contexts)
		read_query_contexts(L, 2, lists);
	double game_time = lua_tonumber(L, 3);
	CriteriaStore *store = store_argument(L, "iterate_query");
	if (!store)
		return 0;
	state.current_store = store;
	if (!has_buffers) {
		log_line(LOG_ERROR, "CriteriaMatcher.iterate_query: no query buffers.");
		return 0;
	}
	if (!has_contexts) {
		log_line(LOG_ERROR, "CriteriaMatcher.iterate_query: argument 2 is not an array of contexts.");
		return 0;
	}
	query_finish(lists);
	return return_rule(L, database_iterate_query_opt(*store, lists.strings, lists.num_strings, lists.numbers,
	                                                 lists.num_numbers, lists.memories, lists.num_memories, game_time));
}

int destroy(lua_State *L) {
	CriteriaStore *store = store_argument(L, "destroy");
	if (!store)
		return 0;
	live_stores_remove(store);
	PluginState &state = plugin_state();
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
	const char *name = text_value(liblua, L, 1);
	CriteriaStore *store = plugin_state().current_store;
	if (!store)
		return 0;
	debug_rule(*store, name);
	return 0;
}

int set_debug(lua_State *L) {
	lua_Integer level = lua_tointeger(L, 1);
	int clamped = level < 0 ? 0 : level > 3 ? 3 : int(level);
	PluginState &state = plugin_state();
	state.debug_level = clamped;
	if (state.current_store)
		debug_set_store_level(*state.current_store, clamped);
	return 0;
}
#endif

const plugin_foundation::LuaFunctionEntry FUNCTIONS[] = {
    {"initialize_static_values", initialize_static_values},
    {"initialize", initialize},
    {"add_rule", add_rule},
    {"iterate_query", iterate_query},
    {"destroy", destroy},
    {"sort_rules", sort_rules},
#ifdef CRITERIA_MATCHER_DEV
    {"debug_rule", debug_rule_function},
    {"set_debug", set_debug},
#endif
};

} // namespace

void register_lua_criteria_matcher(const engine::EngineLuaApi &lua) {
	plugin_foundation::register_lua_functions(lua, MODULE, FUNCTIONS);
}

} // namespace criteria_matcher
