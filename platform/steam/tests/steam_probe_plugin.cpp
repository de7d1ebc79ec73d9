// A test-only plug-in that links the Steam stand-in as the backend plug-in
// does, so a script can see that plugin_host's Host.steam and a plug-in share
// one Steam: module "SteamProbe" asks for tickets, registers a callback for
// their responses and lists what arrived.
#include <stdio.h>

#include <vector>

#include "platform/engine/plugin_api.h"
#include "platform/plugin_foundation/plugin_entry.h"
#include "platform/steam/steam_api.h"

namespace {

engine::EngineLuaApi *lua;

struct Probe {
	std::vector<GetAuthSessionTicketResponse_t> responses;
	SteamCallback<Probe, GetAuthSessionTicketResponse_t> callback{this, &Probe::on_response};
	void on_response(GetAuthSessionTicketResponse_t *r) { responses.push_back(*r); }
};

Probe probe;

// SteamProbe.register() / SteamProbe.unregister()
int probe_register(lua_State *) {
	SteamAPI_RegisterCallback(&probe.callback, GetAuthSessionTicketResponse_t::k_iCallback);
	return 0;
}

int probe_unregister(lua_State *) {
	SteamAPI_UnregisterCallback(&probe.callback);
	return 0;
}

// SteamProbe.ticket(): the handle, 0 when refused, nil without Steam; then the
// ticket's Steam id as decimal text read from its bytes 4 to 11.
int probe_ticket(lua_State *L) {
	ISteamUser *user = SteamUser();
	if (!user) {
		lua->lua_pushnil(L);
		return 1;
	}
	unsigned char ticket[2048];
	uint32_t length = 0;
	HAuthTicket handle = user->GetAuthSessionTicket(ticket, int(sizeof ticket), &length);
	lua->lua_pushnumber(L, double(handle));
	if (handle == k_HAuthTicketInvalid || length < 12)
		return 1;
	unsigned long long id = 0;
	for (int i = 7; i >= 0; --i)
		id = (id << 8) | ticket[4 + i];
	char text[24];
	snprintf(text, sizeof text, "%llu", id);
	lua->lua_pushstring(L, text);
	return 2;
}

// SteamProbe.cancel(handle)
int probe_cancel(lua_State *L) {
	if (ISteamUser *user = SteamUser())
		user->CancelAuthTicket(HAuthTicket(lua->lua_tonumber(L, 1)));
	return 0;
}

// SteamProbe.responses(): {{handle=, result=}...} in arrival order.
int probe_responses(lua_State *L) {
	lua->lua_createtable(L, int(probe.responses.size()), 0);
	int i = 1;
	for (const GetAuthSessionTicketResponse_t &r : probe.responses) {
		lua->lua_createtable(L, 0, 2);
		lua->lua_pushnumber(L, double(r.m_hAuthTicket));
		lua->lua_setfield(L, -2, "handle");
		lua->lua_pushnumber(L, double(r.m_eResult));
		lua->lua_setfield(L, -2, "result");
		lua->lua_rawseti(L, -2, i++);
	}
	return 1;
}

void setup(engine::GetEngineApiFunction get_engine_api) {
	lua = static_cast<engine::EngineLuaApi *>(get_engine_api(engine::ENGINE_LUA_API_ID));
	lua->add_module_function("SteamProbe", "register", probe_register);
	lua->add_module_function("SteamProbe", "unregister", probe_unregister);
	lua->add_module_function("SteamProbe", "ticket", probe_ticket);
	lua->add_module_function("SteamProbe", "cancel", probe_cancel);
	lua->add_module_function("SteamProbe", "responses", probe_responses);
}

void shutdown() { SteamAPI_UnregisterCallback(&probe.callback); }

const char *get_name() { return "steam_probe"; }

engine::PluginEntryTable entry_table;

} // namespace

extern "C" __attribute__((visibility("default"))) engine::PluginEntryTable *get_plugin_api(unsigned api_id) {
	return plugin_foundation::answer_get_plugin_api(api_id, entry_table, setup, shutdown, get_name);
}
