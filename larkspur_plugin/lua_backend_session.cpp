// Lua module BackendSession: game-session calls, the session's state, id and
// error, and the two item-server script calls whose results scripts poll.
// Each binding calls one operation of the live Session. The poll functions
// copy a result into working storage of their own, which holds memory of the
// client library and is therefore given back before each backend ends.
#include <stdint.h>
#include <stdio.h>

#include "larkspur/message/data.h"
#include "larkspur_plugin/lua_backend.h"
#include "larkspur_plugin/session.h"
#include "platform/plugin_foundation/lua_binding.h"

namespace larkspur_lua {

namespace {

const char *const MODULE = "BackendSession";

typedef larkspur::vector<larkspur::Entity> EntityList;
typedef larkspur::message::ParamMap ParamMap;

// What one poll function hands to the Session to fill. Empty containers hold
// no memory, so the storage only owns library memory between a poll that
// handed out a result and the end of the backend. A poll walks it while it
// pushes, and a finalizer may poll again or end the backend meanwhile: both
// move its generation, and the walk ends when it moved.
struct PollStorage {
	EntityList items;
	ParamMap params;
	larkspur_plugin::ErrorInfo error = larkspur_plugin::ErrorInfo();
	uint64_t generation = 0;
};

PollStorage script_storage;
PollStorage old_script_storage;

void release(PollStorage &storage) {
	++storage.generation;
	EntityList().swap(storage.items);
	ParamMap().swap(storage.params);
	storage.error = larkspur_plugin::ErrorInfo();
}

// ---------------------------------------------------------------- game-session calls

// true means failure, as the scripts expect.
int answer_result_code(lua_State *L, const char *call, int32_t code) {
	if (code == 0)
		log_info("%s", call);
	else
		log_error("%s -> Error: %i", call, code);
	lua_api().lua_pushboolean(L, code != 0 ? 1 : 0);
	return 1;
}

int lua_get_state(lua_State *L) {
	return with_pair(L, "BackendSession.get_state", answer_nil, [&](larkspur::Backend &, Session &s) {
		lua_api().lua_pushnumber(L, s.get_state());
		return 1;
	});
}

int lua_start(lua_State *L) {
	return with_pair(L, "BackendSession.start", answer_nil, [&](larkspur::Backend &, Session &s) {
		return answer_result_code(L, "BackendSession.start()", s.start());
	});
}

int lua_join(lua_State *L) {
	int32_t id = int_argument(L, 1);
	return with_pair(L, "BackendSession.join", answer_nil, [&](larkspur::Backend &, Session &s) {
		char call[64];
		snprintf(call, sizeof call, "BackendSession.join( %i )", id);
		return answer_result_code(L, call, s.join(id));
	});
}

int lua_end_of_round(lua_State *L) {
	return with_pair(L, "BackendSession.end_of_round", answer_nil, [&](larkspur::Backend &, Session &s) {
		return answer_result_code(L, "BackendSession.end_of_round()", s.end_of_round());
	});
}

int lua_stop(lua_State *L) {
	return with_pair(L, "BackendSession.stop", answer_nil, [&](larkspur::Backend &, Session &s) {
		return answer_result_code(L, "BackendSession.stop()", s.stop());
	});
}

int lua_get_session_id(lua_State *L) {
	return with_pair(L, "BackendSession.get_session_id", answer_nil, [&](larkspur::Backend &, Session &s) {
		int32_t id = s.get_session_id();
		if (id == 0) {
			log_error("Session get_session_id not in a session");
			return answer_nil(L);
		}
		lua_api().lua_pushinteger(L, id);
		return 1;
	});
}

int lua_get_error(lua_State *L) {
	return with_pair(L, "BackendSession.get_error", answer_nil,
	                 [&](larkspur::Backend &, Session &s) { return answer_error_or_nil(L, s.get_error()); });
}

int lua_set_heartbeat_interval(lua_State *L) {
	int32_t seconds = int_argument(L, 1);
	return with_pair(L, "BackendSession.set_heartbeat_interval", answer_nothing, [&](larkspur::Backend &, Session &s) {
		s.set_heartbeat_interval(seconds);
		return 0;
	});
}

// ---------------------------------------------------------------- item-server scripts

enum Variant { SCRIPT, SCRIPT_OLD };

// The parameter map lives only here, where nothing calls into Lua, so no
// finalizer (nor its error) meets it. Every argument is a text or no text
// already: reading them allocates nothing.
int32_t start_script(lua_State *L, const char *function, Variant variant, Session &s, const char *script, int top) {
	ParamMap params;
	for (int i = 2; i <= top; i += 2) {
		if (i + 1 > top) {
			log_warning("%s( %s ): argument %d is a key without a value, left out", function, script, i);
			break;
		}
		const char *key = text_argument(L, i);
		const char *value = text_argument(L, i + 1);
		if (!key || !value) {
			log_warning("%s( %s ): argument %d is not a text, pair left out", function, script, key ? i + 1 : i);
			continue;
		}
		params[key] = value;
	}
	return variant == SCRIPT ? s.item_server_script(script, &params) : s.item_server_script_old(script, &params);
}

// Script name, then key/value pairs. A key without a value (an odd count) and
// a pair whose key or value is no text are left out with a warning.
int run_script(lua_State *L, Variant variant) {
	const char *function =
	    variant == SCRIPT ? "BackendSession.item_server_script" : "BackendSession.item_server_script_old";
	// Numbers become their texts before the pair is looked up: the conversion
	// can run finalizers, and they may end the pair.
	int top = lua_api().lua_gettop(L);
	for (int i = 1; i <= top; ++i)
		text_argument(L, i);
	return with_pair(L, function, answer_nil, [&](larkspur::Backend &, Session &s) {
		const char *script = text_argument(L, 1);
		if (!script)
			return answer_not_text(L, function, 1, answer_nil);
		int32_t code = start_script(L, function, variant, s, script, top);
		if (code == 0)
			log_info("BackendSession.item_server_script( %s )", script);
		else
			log_error("BackendSession.item_server_script( %s ) -> Error: %i", script, code);
		lua_api().lua_pushinteger(L, code);
		return 1;
	});
}

// The Session's result into the storage. A result handed out replaces what a
// poll further out (in a finalizer's caller) may be pushing, and so does a
// copy cut short by an exception.
bool take_result(Session &s, Variant variant, PollStorage &storage) {
	bool handed_out;
	try {
		handed_out = variant == SCRIPT ? s.poll_item_server(&storage.items, &storage.params, &storage.error)
		                               : s.poll_item_server_old(&storage.items, &storage.params, &storage.error);
	} catch (...) {
		++storage.generation;
		throw;
	}
	if (handed_out)
		++storage.generation;
	return handed_out;
}

int poll_script(lua_State *L, Variant variant) {
	const char *function =
	    variant == SCRIPT ? "BackendSession.poll_item_server" : "BackendSession.poll_item_server_old";
	PollStorage &storage = variant == SCRIPT ? script_storage : old_script_storage;
	return with_pair(L, function, answer_nil, [&](larkspur::Backend &, Session &s) {
		const engine::EngineLuaApi &lua = lua_api();
		if (!take_result(s, variant, storage))
			return answer_nil(L);
		if (storage.error.reason != 0) {
			// Taken whole before anything is pushed: it is the answer whatever a
			// finalizer does meanwhile.
			larkspur_plugin::ErrorInfo error = storage.error;
			storage.error = larkspur_plugin::ErrorInfo();
			lua.lua_createtable(L, 0, 0);
			lua.lua_createtable(L, 0, 0);
			push_error_table(L, error.reason, error.details);
			return 3;
		}
		DataWalk walk(L, storage.generation);
		if (!walk.new_table(0, int(storage.items.size())))
			return walk.abandon(function, answer_nil);
		for (const larkspur::Entity &entity : storage.items) {
			uint32_t id = uint32_t(entity.EntityId);
			log_info("Session::poll_item_server() item: %s, %u", entity.Name.c_str(), id);
			if (!walk.push_text(entity.Name.c_str()))
				return walk.abandon(function, answer_nil);
			plugin_foundation::set_top_at(lua, L, int32_t(id));
		}
		if (!walk.new_table(0, int(storage.params.size())))
			return walk.abandon(function, answer_nil);
		for (const auto &param : storage.params) {
			if (!walk.push_text(param.first.c_str()) || !walk.push_text(param.second.c_str()))
				return walk.abandon(function, answer_nil);
			lua.lua_settable(L, -3);
		}
		return 2;
	});
}

int lua_item_server_script_old(lua_State *L) { return run_script(L, SCRIPT_OLD); }
int lua_poll_item_server_old(lua_State *L) { return poll_script(L, SCRIPT_OLD); }
int lua_item_server_script(lua_State *L) { return run_script(L, SCRIPT); }
int lua_poll_item_server(lua_State *L) { return poll_script(L, SCRIPT); }

const plugin_foundation::LuaFunctionEntry BACKEND_SESSION_FUNCTIONS[] = {
    {"get_state", lua_get_state},
    {"start", lua_start},
    {"join", lua_join},
    {"end_of_round", lua_end_of_round},
    {"stop", lua_stop},
    {"get_session_id", lua_get_session_id},
    {"get_error", lua_get_error},
    {"item_server_script_old", lua_item_server_script_old},
    {"poll_item_server_old", lua_poll_item_server_old},
    {"item_server_script", lua_item_server_script},
    {"poll_item_server", lua_poll_item_server},
    {"set_heartbeat_interval", lua_set_heartbeat_interval},
};

} // namespace

void release_poll_storage() {
	release(script_storage);
	release(old_script_storage);
}

void register_backend_session_module(const engine::EngineLuaApi &lua) {
	plugin_foundation::register_lua_functions(lua, MODULE, BACKEND_SESSION_FUNCTIONS);
}

} // namespace larkspur_lua
