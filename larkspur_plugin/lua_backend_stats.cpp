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
	const char *function = "BackendStats.get_stats";
	return with_pair(L, function, answer_empty_table, [&](larkspur::Backend &b, Session &) {
		const engine::EngineLuaApi &lua = lua_api();
		DataWalk walk(L, pair_generation());
		if (!walk.new_table(0, 10))
			return walk.abandon(function, answer_empty_table);
		for (const larkspur::Entity &entity : b.get_entities()) {
			if (entity.Type != "stat")
				continue;
			if (!push_entity_record(walk, entity))
				return walk.abandon(function, answer_empty_table);
			plugin_foundation::set_top_at(lua, L, script_entity_id(entity));
		}
		return 1;
	});
}

// The entity copy lives only here, where nothing calls into Lua.
void apply_stat(larkspur::Backend &b, int32_t id, const char *name, const char *data) {
	larkspur::Entity entity;
	if (b.get_entity(id, entity) == larkspur::RES_OK) {
		entity.Data = data;
		b.update_entity(entity);
	} else {
		b.create_entity(name, "stat", data);
	}
}

int lua_set_stat(lua_State *L) {
	int32_t id = int_argument(L, 1);
	const char *name = text_argument(L, 2);
	const char *data = text_argument(L, 3);
	return changing_pair(L, "BackendStats.set_stat", answer_nil, [&](larkspur::Backend &b, Session &) {
		if (!name || !data)
			return answer_not_text(L, "BackendStats.set_stat", name ? 3 : 2, answer_nil);
		apply_stat(b, id, name, data);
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
