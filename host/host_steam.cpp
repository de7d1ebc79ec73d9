// Host.steam: run_callbacks, set_running, set_steam_id, refuse_tickets,
// set_ticket_result and stats over the Steam stand-in's controls. The
// dispatch runs on the Lua thread, which is where the engine runs Steam
// callbacks. A call with an argument of the wrong kind is a script error:
// these are a test script's own tools.
#include "host/host_steam.h"

#include "host/host_table.h"
#include "platform/steam/steam_standin.h"

namespace plugin_host {

namespace {

int steam_run_callbacks(lua_State *) {
	SteamAPI_RunCallbacks();
	return 0;
}

int steam_set_running(lua_State *L) {
	luaL_checktype(L, 1, LUA_TBOOLEAN);
	steam_standin::set_running(lua_toboolean(L, 1) != 0);
	return 0;
}

int steam_set_steam_id(lua_State *L) {
	const char *text = luaL_checkstring(L, 1);
	if (!steam_standin::set_steam_id_text(text))
		return luaL_error(L, "Host.steam.set_steam_id: '%s' is not a 64-bit id in decimal", text);
	return 0;
}

int steam_refuse_tickets(lua_State *L) {
	luaL_checktype(L, 1, LUA_TBOOLEAN);
	steam_standin::refuse_tickets(lua_toboolean(L, 1) != 0);
	return 0;
}

int steam_set_ticket_result(lua_State *L) {
	steam_standin::set_ticket_result(int32_t(luaL_checkinteger(L, 1)));
	return 0;
}

void set_count(lua_State *L, const char *name, uint32_t value) {
	lua_pushnumber(L, double(value));
	lua_setfield(L, -2, name);
}

int steam_stats(lua_State *L) {
	steam_standin::Stats s = steam_standin::stats();
	lua_createtable(L, 0, 4);
	set_count(L, "issued", s.issued);
	set_count(L, "cancelled", s.cancelled);
	set_count(L, "held", s.held);
	set_count(L, "callbacks", s.callbacks);
	return 1;
}

} // namespace

void register_host_steam(lua_State *L) {
	static const luaL_Reg functions[] = {
	    {"run_callbacks", steam_run_callbacks},
	    {"set_running", steam_set_running},
	    {"set_steam_id", steam_set_steam_id},
	    {"refuse_tickets", steam_refuse_tickets},
	    {"set_ticket_result", steam_set_ticket_result},
	    {"stats", steam_stats},
	    {nullptr, nullptr},
	};
	register_host_subtable(L, "steam", functions);
}

} // namespace plugin_host
