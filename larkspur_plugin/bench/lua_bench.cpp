// BackendItem.get_items called from Lua over a store of items and a loadout
// slot, beside the binding as it was before its pushes were made safe
// against finalizers: the same walk, each text pushed straight from the
// library's string and no generation looked at. The difference is what the
// copies and the looks at the generation cost. The plug-in's modules link
// straight into the benchmark over the test engine; the entities go into the
// data manager directly, so no server is needed.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "larkspur/bench/bench_support.h"
#include "larkspur/data_manager.h"
#include "larkspur/hub.h"
#include "larkspur_plugin/backend.h"
#include "larkspur_plugin/lua_backend.h"
#include "platform/engine/plugin_api.h"
#include "platform/plugin_foundation/lua_binding.h"
#include "tests/support/test_engine.h"

extern "C" engine::PluginEntryTable *get_plugin_api(unsigned api_id);

namespace {

using larkspur_lua::lua_api;
using larkspur_lua::script_entity_id;

// The earlier get_items.
int baseline_get_items(lua_State *L) {
	return larkspur_lua::with_pair(
	    L, "baseline_get_items", larkspur_lua::answer_nothing, [&](larkspur::Backend &b, larkspur_lua::Session &) {
		    const engine::EngineLuaApi &lua = lua_api();
		    lua.lua_createtable(L, 0, 0);
		    int items = lua.lua_gettop(L);
		    lua.lua_createtable(L, 0, 0);
		    int slots = lua.lua_gettop(L);
		    for (const larkspur::Entity &entity : b.get_entities()) {
			    if (entity.Type == "item") {
				    lua.lua_pushnumber(L, script_entity_id(entity));
				    lua.lua_createtable(L, 0, 4);
				    plugin_foundation::set_string_field(lua, L, "key", entity.Name.c_str());
				    plugin_foundation::set_string_field(lua, L, "type", entity.Type.c_str());
				    plugin_foundation::set_string_field(lua, L, "data", entity.Data.c_str());
				    plugin_foundation::set_number_field(lua, L, "backend_id", script_entity_id(entity));
				    lua.lua_settable(L, items);
			    } else if (entity.Type == "slot") {
				    lua.lua_pushstring(L, entity.Name.c_str());
				    lua.lua_createtable(L, 0, int(entity.attribute_list.size()) + 1);
				    plugin_foundation::set_number_field(lua, L, "backend_id", script_entity_id(entity));
				    for (const larkspur::EntityAttribute &attribute : entity.attribute_list) {
					    int32_t item = larkspur_plugin::leading_int32(attribute.Value.c_str());
					    lua.lua_pushstring(L, attribute.Key.c_str());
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

// A plug-in with a backend whose data manager holds `items` items (names and
// data as a loaded profile has them) and one loadout slot.
struct Fixture {
	lua_State *L;

	explicit Fixture(int items) {
		test_engine::reset();
		L = luaL_newstate();
		luaL_openlibs(L);
		test_engine::set_lua_state(L);
		get_plugin_api(0)->setup(test_engine::get_engine_api);
		luaL_dostring(L, "Backend.create(1, Backend.ENV_DEV)");
		larkspur::DataManager *data = larkspur_lua::backend()->hub()->data_manager();
		for (int i = 0; i < items; ++i) {
			larkspur::Entity entity;
			entity.EntityId = uint64_t(1000 + i);
			entity.Type = "item";
			entity.Name = "reward_" + std::to_string(i);
			entity.Data = i % 3 ? "" : "{\"level\":" + std::to_string(i) + "}";
			data->insert_entity(entity);
		}
		larkspur::Entity slot;
		slot.EntityId = 999;
		slot.Type = "slot";
		slot.Name = "loadout_default";
		for (const char *key : {"main_hand", "off_hand", "belt"}) {
			larkspur::EntityAttribute attribute;
			attribute.Key = key;
			attribute.Value = key[0] == 'b' ? "-000000000000001" : "0000000000001000";
			slot.attribute_list.push_back(attribute);
		}
		data->insert_entity(slot);
		lua_register(L, "baseline_get_items", baseline_get_items);
	}
	~Fixture() {
		luaL_dostring(L, "Backend.destroy()");
		lua_close(L);
		get_plugin_api(0)->shutdown();
		test_engine::set_lua_state(nullptr);
		test_engine::reset();
	}

	// Both functions' tables as one text each, compared once before timing.
	std::string dump(const char *call) {
		std::string chunk = std::string("local items, slots = ") + call + R"(
			local keys = {}
			for id, item in pairs(items) do
				keys[#keys + 1] = string.format("%d=%s/%s/%s/%d", id, item.key, item.type, item.data, item.backend_id)
			end
			for name, slot in pairs(slots) do
				local parts = {}
				for k, v in pairs(slot) do parts[#parts + 1] = k .. ":" .. v end
				table.sort(parts)
				keys[#keys + 1] = name .. "{" .. table.concat(parts, ",") .. "}"
			end
			table.sort(keys)
			return table.concat(keys, ";"))";
		if (luaL_dostring(L, chunk.c_str()) != 0)
			return std::string("error: ") + lua_tostring(L, -1);
		std::string text = lua_tostring(L, -1);
		lua_settop(L, 0);
		return text;
	}
};

void run(benchmark::State &state, bool baseline) {
	Fixture fixture(int(state.range(0)));
	lua_State *L = fixture.L;
	std::string ours = fixture.dump("BackendItem.get_items()");
	if (ours != fixture.dump("baseline_get_items()") || ours.size() < size_t(state.range(0))) {
		state.SkipWithError("get_items and the baseline disagree");
		return;
	}
	for (auto _ : state) {
		if (baseline) {
			lua_getglobal(L, "baseline_get_items");
		} else {
			lua_getglobal(L, "BackendItem");
			lua_getfield(L, -1, "get_items");
			lua_remove(L, -2);
		}
		lua_call(L, 0, 2);
		lua_settop(L, 0);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GetItems(benchmark::State &state) { run(state, false); }
void BM_GetItemsBaseline(benchmark::State &state) { run(state, true); }

BENCHMARK(BM_GetItems)->Arg(40)->Arg(1000)->ComputeStatistics("min", larkspur_bench::fastest);
BENCHMARK(BM_GetItemsBaseline)->Arg(40)->Arg(1000)->ComputeStatistics("min", larkspur_bench::fastest);

} // namespace

BENCHMARK_MAIN();
