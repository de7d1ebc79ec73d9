// A test-only plug-in for the bad-argument fuzzer: module "FuzzAid" hands out
// light userdata that no module of the system made (an address of its own
// and arbitrary numbers), which plain Lua cannot produce. It allocates
// nothing and keeps nothing.
#include "platform/engine/plugin_api.h"
#include "platform/plugin_foundation/api_registry.h"
#include "platform/plugin_foundation/plugin_entry.h"

#include <cstdint>

namespace {

namespace pf = plugin_foundation;

char foreign_block[64];

// FuzzAid.light(n): the address n; FuzzAid.light() an address inside a block
// of this plug-in.
int fuzz_light(lua_State *L) {
	if (lua_gettop(L) == 0 || !lua_isnumber(L, 1))
		lua_pushlightuserdata(L, foreign_block + 8);
	else
		lua_pushlightuserdata(L, reinterpret_cast<void *>(static_cast<uintptr_t>(lua_tonumber(L, 1))));
	return 1;
}

void setup(engine::GetEngineApiFunction get_engine_api) {
	pf::load_api_registry(get_engine_api);
	pf::api_registry().lua->add_module_function("FuzzAid", "light", fuzz_light);
}

void shutdown() { pf::clear_api_registry(); }

const char *get_name() { return "fuzz_aid"; }

engine::PluginEntryTable entry_table;

} // namespace

extern "C" __attribute__((visibility("default"))) engine::PluginEntryTable *get_plugin_api(unsigned api_id) {
	return pf::answer_get_plugin_api(api_id, entry_table, setup, shutdown, get_name);
}
