// Lua module BackendItem: the player's items and loadout slots as Lua tables,
// and the local changes to them (award, equip, traits, destroy) that the next
// Backend.commit sends. Each binding reads its arguments, calls one operation
// of the live larkspur::Backend and pushes the result; without a backend it
// logs and answers nil (get_items: two empty tables).
#include <stdint.h>
#include <stdio.h>

#include "larkspur_plugin/backend.h"
#include "larkspur_plugin/lua_backend.h"
#include "platform/plugin_foundation/lua_binding.h"

namespace larkspur_lua {

namespace {

const char *const MODULE = "BackendItem";

// Stands in for both results of get_items, so a script that unpacks and indexes them still gets
// tables when there is no backend or the walk was cut short.
int answer_two_empty_tables(lua_State *L) {
	lua_api().lua_createtable(L, 0, 0);
	lua_api().lua_createtable(L, 0, 0);
	return 2;
}

// Items are keyed by script entity id, slots by name. Uses with_pair since it changes no watched
// data: moving the generation here would make a walk already under way give up.
int lua_get_items(lua_State *L) {
	const char *function = "BackendItem.get_items";
	return with_pair(L, function, answer_two_empty_tables, [&](larkspur::Backend &b, Session &) {
		const engine::EngineLuaApi &lua = lua_api();
		DataWalk walk(L, pair_generation());
		if (!walk.new_table(0, 0))
			return walk.abandon(function, answer_two_empty_tables);
		// Absolute indices, because the keys and records pushed later shift every negative one.
		int items = lua.lua_gettop(L);
		if (!walk.new_table(0, 0))
			return walk.abandon(function, answer_two_empty_tables);
		int slots = lua.lua_gettop(L);
		// The loop holds references into the backend's own entities. A finalizer run by a push may
		// free them, so a failed push must leave at once, before the iterator or entity is touched
		// again.
		for (const larkspur::Entity &entity : b.get_entities()) {
			if (entity.Type == "item") {
				lua.lua_pushnumber(L, script_entity_id(entity));
				if (!push_entity_record(walk, entity))
					return walk.abandon(function, answer_two_empty_tables);
				lua.lua_settable(L, items);
			} else if (entity.Type == "slot") {
				// The order matters: when the name push reports a change, || skips
				// attribute_list.size(), which would read the entity again. The extra field is for
				// backend_id.
				if (!walk.push_text(entity.Name.c_str()) || !walk.new_table(0, int(entity.attribute_list.size()) + 1))
					return walk.abandon(function, answer_two_empty_tables);
				plugin_foundation::set_number_field(lua, L, "backend_id", script_entity_id(entity));
				for (const larkspur::EntityAttribute &attribute : entity.attribute_list) {
					// Converted before the key is pushed, since that push may invalidate the
					// attribute.
					int32_t item = larkspur_plugin::leading_int32(attribute.Value.c_str());
					if (!walk.push_text(attribute.Key.c_str()))
						return walk.abandon(function, answer_two_empty_tables);
					// -1 marks an empty slot. Storing nil adds no field, so scripts find the key
					// absent.
					if (item == -1)
						lua.lua_pushnil(L);
					else
						lua.lua_pushnumber(L, item);
					lua.lua_settable(L, -3);
				}
				lua.lua_settable(L, slots);
			}
		}
		return 2;
	});
}

int lua_set_loadout_item(lua_State *L) {
	// An explicit nil empties the slot as -1. A missing argument has another type and goes through
	// int_argument, which reads it as 0.
	int32_t item = lua_api().lua_type(L, 1) == LUA_TNIL ? -1 : int_argument(L, 1);
	int32_t slot_entity = int_argument(L, 2);
	const char *slot_key = text_argument(L, 3);
	return changing_pair(L, "BackendItem.set_loadout_item", answer_nothing, [&](larkspur::Backend &b, Session &) {
		if (!slot_key)
			return answer_not_text(L, "BackendItem.set_loadout_item", 3, answer_nothing);
		char item_text[32];
		// The width counts the sign: 42 becomes "0000000000000042" and -1 becomes
		// "-000000000000001". Any int32 fits in 16 characters plus the NUL.
		snprintf(item_text, sizeof item_text, "%016lli", static_cast<long long>(item));
		b.set_loadout_item(item_text, slot_entity, slot_key);
		return 0;
	});
}

int lua_destroy_entity(lua_State *L) {
	int32_t id = int_argument(L, 1);
	return changing_pair(L, "BackendItem.destroy_entity", answer_nil, [&](larkspur::Backend &b, Session &) {
		// Only code 0 gives true; other codes give false, and nil is left for a call that could
		// not run.
		lua_api().lua_pushboolean(L, b.destroy_entity(id) == 0 ? 1 : 0);
		return 1;
	});
}

int lua_award_item(lua_State *L) {
	const char *key = text_argument(L, 1);
	return changing_pair(L, "BackendItem.award_item", answer_nothing, [&](larkspur::Backend &b, Session &) {
		if (!key)
			return answer_not_text(L, "BackendItem.award_item", 1, answer_nothing);
		b.award_item(key);
		return 0;
	});
}

int lua_get_traits(lua_State *L) {
	int32_t id = int_argument(L, 1);
	return with_pair(L, "BackendItem.get_traits", answer_nil, [&](larkspur::Backend &b, Session &) {
		// The traits land in this local buffer before anything is pushed, so a finalizer cannot
		// pull the source away and no DataWalk is needed.
		char traits[larkspur::TRAITS_BYTES] = {0};
		switch (b.get_traits("traits", id, traits)) {
		case 0:
			lua_api().lua_pushstring(L, traits);
			break;
		case 1:
			lua_api().lua_pushstring(L, "");
			break;
		default:
			lua_api().lua_pushnil(L);
			break;
		}
		return 1;
	});
}

int lua_set_traits(lua_State *L) {
	int32_t id = int_argument(L, 1);
	const char *traits = text_argument(L, 2);
	return changing_pair(L, "BackendItem.set_traits", answer_nil, [&](larkspur::Backend &b, Session &) {
		if (!traits)
			return answer_not_text(L, "BackendItem.set_traits", 2, answer_nil);
		log_info("Set traits %i, %s", id, traits);
		int32_t code = b.set_entity_attribute("traits", traits, id);
		// Setting the value already held counts as success. Success returns no results, a failure
		// returns its code.
		if (code == larkspur::RES_OK || code == larkspur::RES_NO_CHANGE)
			return 0;
		lua_api().lua_pushnumber(L, code);
		return 1;
	});
}

const plugin_foundation::LuaFunctionEntry BACKEND_ITEM_FUNCTIONS[] = {
    {"get_items", lua_get_items},           {"set_loadout_item", lua_set_loadout_item},
    {"destroy_entity", lua_destroy_entity}, {"award_item", lua_award_item},
    {"get_traits", lua_get_traits},         {"set_traits", lua_set_traits},
};

} // namespace

void register_backend_item_module(const engine::EngineLuaApi &lua) {
	plugin_foundation::register_lua_functions(lua, MODULE, BACKEND_ITEM_FUNCTIONS);
}

} // namespace larkspur_lua
