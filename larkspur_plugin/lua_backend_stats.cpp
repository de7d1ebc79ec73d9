// Lua module BackendStats: the player's statistics (entities of Type "stat")
// as a Lua table, and set_stat, which changes a known statistic's Data or
// makes a new one locally for the next Backend.commit. Without a backend the
// functions log and answer an empty table or nil.
#include <stdint.h>

#include "larkspur_plugin/backend.h"
#include "larkspur_plugin/lua_backend.h"
#include "platform/plugin_foundation/lua_binding.h"

namespace larkspur_lua {

namespace {

const char *const MODULE = "BackendStats";

int lua_get_stats(lua_State *L) {
	return with_pair(L, "BackendStats.get_stats", answer_empty_table, [&](larkspur::Backend &b, Session &) {
		const engine::EngineLuaApi &lua = lua_api();
		lua.lua_createtable(L, 0, 10);
		for (const larkspur::Entity &entity : b.get_entities()) {
			if (entity.Type != "stat")
				continue;
			push_entity_record(L, entity);
			plugin_foundation::set_top_at(lua, L, script_entity_id(entity));
		}
		return 1;
	});
}

int lua_set_stat(lua_State *L) {
	int32_t id = int_argument(L, 1);
	const char *name = text_argument(L, 2);
	const char *data = text_argument(L, 3);
	return with_pair(L, "BackendStats.set_stat", answer_nil, [&](larkspur::Backend &b, Session &) {
		if (!name || !data)
			return answer_not_text(L, "BackendStats.set_stat", name ? 3 : 2, answer_nil);
		larkspur::Entity entity;
		if (b.get_entity(id, entity) == larkspur::RES_OK) {
			entity.Data = data;
			b.update_entity(entity);
		} else {
			b.create_entity(name, "stat", data);
		}
		return answer_nil(L);
	});
}

const plugin_foundation::LuaFunctionEntry BACKEND_STATS_FUNCTIONS[] = {
    {"get_stats", lua_get_stats},
    {"set_stat", lua_set_stat},
};

} // namespace

void register_backend_stats_module(const engine::EngineLuaApi &lua) {
	plugin_foundation::register_lua_functions(lua, MODULE, BACKEND_STATS_FUNCTIONS);
}

} // namespace larkspur_lua
