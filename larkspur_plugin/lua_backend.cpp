// Lua module Backend: the scripts' door to the backend object. One short
// binding per Lua function; the pair of larkspur::Backend and Session lives
// here and the other three modules reach it through backend() and session().
// Nothing here raises a Lua error or lets a C++ exception through: a call
// without a pair, a missing text or an exception is logged on "Larkspur
// Plugin" and answered with the function's failure value.
#include "larkspur_plugin/lua_backend.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include "larkspur/hub.h"
#include "larkspur_plugin/backend.h"
#include "larkspur_plugin/plugin_state.h"
#include "larkspur_plugin/session.h"
#include "platform/plugin_foundation/assert.h"
#include "platform/plugin_foundation/lua_binding.h"

namespace larkspur_lua {

namespace {

const char *const NO_BACKEND = "No backend";
const char *const MODULE = "Backend";

// Both pointers are set or both are null: create_backend stores them together once everything is
// made, and destroy_backend clears them together.
larkspur::Backend *_backend;
Session *_session;
// Advanced whenever a pair is created or destroyed. A DataWalk remembers the value it started
// with, so it can tell that the records it reads may be gone.
uint64_t _pair_generation;

// ---------------------------------------------------------------- log lines

enum Level { INFO, WARNING, ERROR };

void send_line(Level level, const char *text) {
	larkspur_plugin::PluginState &state = larkspur_plugin::plugin_state();
	switch (level) {
	case INFO:
		state.log_info(larkspur_plugin::LOG_SYSTEM_PLUGIN, text);
		break;
	case WARNING:
		state.log_warning(larkspur_plugin::LOG_SYSTEM_PLUGIN, text);
		break;
	case ERROR:
		state.log_error(larkspur_plugin::LOG_SYSTEM_PLUGIN, text);
		break;
	}
}

// Short lines are formatted on the stack; a longer one gets a block of the
// plug-in allocator so a long script text is not cut. Without that block the
// line goes out cut rather than not at all.
void vlog(Level level, const char *format, va_list args) {
	larkspur_plugin::PluginState &state = larkspur_plugin::plugin_state();
	// Info lines are dropped before any formatting unless the plug-in is verbose; warnings and
	// errors always go on.
	if (level == INFO && !state.verbose)
		return;
	char small[512];
	// A va_list can be walked only once. The first try uses the copy, so that args is still unread
	// for the second formatting into the large block.
	va_list copy;
	va_copy(copy, args);
	int length = vsnprintf(small, sizeof small, format, copy);
	va_end(copy);
	if (length < 0)
		return;
	// vsnprintf returns the length without the terminator: 511 characters just fit the 512 bytes,
	// while 512 need a block of 513.
	if (size_t(length) < sizeof small) {
		send_line(level, small);
		return;
	}
	char *large = static_cast<char *>(state.allocator.allocate(size_t(length) + 1, 4));
	if (!large) {
		send_line(level, small);
		return;
	}
	vsnprintf(large, size_t(length) + 1, format, args);
	send_line(level, large);
	state.allocator.deallocate(large);
}

// ---------------------------------------------------------------- the pair

// Shut down first, so a held Steam ticket is given back and the hub (and
// with it the client library) ends before its allocator.
void dispose_backend(larkspur::Backend *b) {
	// This also sets shut_down, so the destructor run by the next line does not shut down a second
	// time.
	b->shutdown();
	larkspur_plugin::dispose_plugin_object(b);
}

// ---------------------------------------------------------------- Backend functions

int answer_commit_failure(lua_State *L) {
	// Two results, in the same positions as on success: no transaction id, then the state.
	lua_api().lua_pushnil(L);
	lua_api().lua_pushnumber(L, larkspur::COMMIT_ERROR);
	return 2;
}

int answer_uninitialized(lua_State *L) {
	lua_api().lua_pushinteger(L, larkspur::CONNECTION_UNINITIALIZED);
	return 1;
}

int answer_zero(lua_State *L) {
	lua_api().lua_pushnumber(L, 0);
	return 1;
}

// nil or the error table of a library result code.
int answer_code(lua_State *L, int32_t code, int32_t reason, const char *prefix) {
	// Scripts test the result for nil, so success must push nil and not the number of RES_OK.
	if (code == larkspur::RES_OK) {
		lua_api().lua_pushnil(L);
		return 1;
	}
	push_error_code_table(L, reason, prefix, code);
	return 1;
}

int lua_create(lua_State *L) {
	// Missing arguments read as 0, so a bare Backend.create() asks for title 0 in environment 0.
	int32_t title_number = int_argument(L, 1);
	int32_t environment = int_argument(L, 2);
	return guarded(L, "Backend.create", answer_nothing, [&] {
		// The outcome is not handed to the script. After a failure only the log tells, and later
		// calls answer as they do without a backend.
		create_backend(title_number, environment, larkspur_plugin::plugin_state().allocator_api, nullptr);
		return 0;
	});
}

int lua_destroy(lua_State *L) {
	return guarded(L, "Backend.destroy", answer_nothing, [] {
		destroy_backend();
		return 0;
	});
}

int lua_update(lua_State *L) {
	// This fallback answers nil without a pair, just as a successful update does, so a script may
	// keep pumping before create; an exception still comes back as an error table.
	return changing_pair(L, "Backend.update", answer_nil_or_error, [&](larkspur::Backend &b, Session &) {
		return answer_code(L, b.update(), larkspur_plugin::ERR_UNKNOWN, "Update, error code: ");
	});
}

int lua_connect(lua_State *L) {
	// Without a pair the answer must be an error table, because nil would tell the script that the
	// connect was started.
	return with_pair(L, "Backend.connect", answer_no_backend_error, [&](larkspur::Backend &b, Session &) {
		return answer_code(L, b.connect(), larkspur_plugin::ERR_UNKNOWN, "Connect, error code: ");
	});
}

int lua_disconnect(lua_State *L) {
	return with_pair(L, "Backend.disconnect", answer_no_backend_error, [&](larkspur::Backend &b, Session &) {
		return answer_code(L, b.disconnect(), larkspur_plugin::ERR_UNKNOWN, "Disconnect, error code: ");
	});
}

int lua_state(lua_State *L) {
	return with_pair(L, "Backend.state", answer_uninitialized, [&](larkspur::Backend &b, Session &) {
		lua_api().lua_pushinteger(L, b.state());
		return 1;
	});
}

int lua_read_profile_attribute_as_number(lua_State *L) {
	const char *key = text_argument(L, 1);
	return with_pair(L, "Backend.read_profile_attribute_as_number", answer_nil, [&](larkspur::Backend &b, Session &) {
		if (!key)
			return answer_not_text(L, "Backend.read_profile_attribute_as_number", 1, answer_nil);
		// An absent attribute comes back as -1, not nil; nil is left for a missing backend or a
		// key that is no text. A stored -1 therefore looks the same as an absent value.
		lua_api().lua_pushnumber(L, int32_t(b.read_profile_attribute_as_number(key)));
		return 1;
	});
}

int lua_write_profile_attribute_as_number(lua_State *L) {
	const char *key = text_argument(L, 1);
	// The number is cut to a 32-bit integer before it is written: 2.7 becomes 2 and is stored as
	// 2.000000.
	int32_t value = int_argument(L, 2);
	return changing_pair(
	    L, "Backend.write_profile_attribute_as_number", answer_nothing, [&](larkspur::Backend &b, Session &) {
		    if (!key)
			    return answer_not_text(L, "Backend.write_profile_attribute_as_number", 1, answer_nothing);
		    b.write_profile_attribute_as_number(key, double(value));
		    return 0;
	    });
}

int lua_read_profile_attribute_as_string(lua_State *L) {
	const char *function = "Backend.read_profile_attribute_as_string";
	const char *key = text_argument(L, 1);
	return with_pair(L, function, answer_nil, [&](larkspur::Backend &b, Session &) {
		if (!key)
			return answer_not_text(L, function, 1, answer_nil);
		// The walk starts before the value is fetched, so a change of the pair from here on is
		// noticed and the text is not read after its owner has gone.
		DataWalk walk(L, pair_generation());
		const char *value = b.read_profile_attribute_as_string(key);
		if (!value)
			return answer_nil(L);
		// The data manager owns the text: it is pushed from a copy.
		return walk.push_text(value) ? 1 : walk.abandon(function, answer_nil);
	});
}

int lua_write_profile_attribute_as_string(lua_State *L) {
	const char *key = text_argument(L, 1);
	const char *value = text_argument(L, 2);
	return changing_pair(
	    L, "Backend.write_profile_attribute_as_string", answer_nothing, [&](larkspur::Backend &b, Session &) {
		    // The key is tested first, so when both arguments are wrong the log names argument 1.
		    if (!key || !value)
			    return answer_not_text(L, "Backend.write_profile_attribute_as_string", key ? 2 : 1, answer_nothing);
		    b.write_profile_attribute_as_string(key, value);
		    return 0;
	    });
}

int lua_steam_auth(lua_State *L) {
	return with_pair(L, "Backend.steam_auth", answer_no_backend_error, [&](larkspur::Backend &b, Session &) {
		// nil here means only that Steam handed out a ticket. The login itself goes on when Steam
		// answers, and its failures reach the script through Backend.get_error.
		return answer_code(L, b.request_steam_ticket(), larkspur_plugin::ERR_AUTH, "Steam auth, error code: ");
	});
}

int lua_load_entities(lua_State *L) {
	return with_pair(L, "Backend.load_entities", answer_nil, [&](larkspur::Backend &b, Session &) {
		lua_api().lua_pushnumber(L, uint32_t(b.load_entities()));
		return 1;
	});
}

int lua_commit(lua_State *L) {
	return with_pair(L, "Backend.commit", answer_commit_failure, [&](larkspur::Backend &b, Session &) {
		// Request ids start at 100, so no commit the data manager sends reports 0.
		uint32_t transaction_id = 0;
		// With nothing pending the id keeps its 0, and the script gets 0 with COMMIT_SUCCESS. With
		// RES_OK it gets the id of the sent transaction with COMMIT_WAITING and has to ask
		// query_commit for the outcome.
		int32_t code = b.commit(&transaction_id);
		if (code == larkspur::RES_OK || code == larkspur::RES_NO_PENDING_DATA) {
			lua_api().lua_pushnumber(L, transaction_id);
			lua_api().lua_pushnumber(L, code == larkspur::RES_OK ? larkspur::COMMIT_WAITING : larkspur::COMMIT_SUCCESS);
			return 2;
		}
		return answer_commit_failure(L);
	});
}

int lua_query_commit(lua_State *L) {
	// The id is the last argument; with none there is no top to read.
	int top = lua_api().lua_gettop(L);
	// Taking the last argument makes both call forms work: in Backend.query_commit(120) the id is
	// argument 1, in Backend:query_commit(120) the module table is argument 1 and the id argument
	// 2.
	uint32_t transaction_id = top > 0 ? uint_argument(L, top) : 0;
	return with_pair(L, "Backend.query_commit", answer_nil, [&](larkspur::Backend &b, Session &) {
		// A finished commit is forgotten once reported, so asking again for the same id gives
		// COMMIT_WAITING; the script has to keep the first final answer.
		lua_api().lua_pushnumber(L, int32_t(b.query_commit(transaction_id)));
		return 1;
	});
}

int lua_new_profile_created(lua_State *L) {
	return with_pair(L, "Backend.new_profile_created", answer_nil, [&](larkspur::Backend &b, Session &) {
		// Asking clears the mark, so a second call gives false until another profile is created.
		lua_api().lua_pushboolean(L, b.new_profile_created() ? 1 : 0);
		return 1;
	});
}

int lua_get_error(lua_State *L) {
	// Each call hands out one recorded error at most. A script that wants them all has to call
	// again until it gets nil.
	return with_pair(L, "Backend.get_error", answer_nil,
	                 [&](larkspur::Backend &b, Session &) { return answer_error_or_nil(L, b.get_error()); });
}

int lua_active_requests(lua_State *L) {
	return with_pair(L, "Backend.active_requests", answer_zero, [&](larkspur::Backend &b, Session &) {
		// hub() needs no null check in these bindings: create_backend does not publish a pair
		// whose backend has no hub.
		lua_api().lua_pushnumber(L, uint32_t(b.hub()->active_requests()));
		return 1;
	});
}

// Levels 1 and 2 let the plug-in's info lines through; any other number, 0 and negative ones
// included, silences them.
void set_verbose(int32_t level) { larkspur_plugin::plugin_state().verbose = level == 1 || level == 2; }

int lua_set_log_level(lua_State *L) {
	int32_t level = int_argument(L, 1);
	int answers = with_pair(L, "Backend.set_log_level", answer_nothing, [&](larkspur::Backend &b, Session &) {
		// The hub's level is reset first and raised only for 2. The results are: level 1 gives
		// verbose plug-in lines with the hub at 0, level 2 gives verbose lines with the hub at 1,
		// and anything else turns both off.
		b.hub()->set_log_level(0);
		larkspur_plugin::plugin_state().verbose = false;
		if (level == 2)
			b.hub()->set_log_level(1);
		return 0;
	});
	// The level is the plug-in's own: it holds without a backend and for the
	// next backend too.
	set_verbose(level);
	return answers;
}

int lua_get_hashed_profile_id(lua_State *L) {
	return with_pair(L, "Backend.get_hashed_profile_id", answer_no_backend_error, [&](larkspur::Backend &b, Session &) {
		// The id needs 33 bytes with its terminator, so the 64 here are enough and the too-small
		// failure cannot happen from this call.
		char hashed[64] = {0};
		int32_t code = b.get_hashed_profile_id(hashed, sizeof hashed);
		if (code != 0)
			return answer_code(L, code, larkspur_plugin::ERR_UNKNOWN, "Hashing profile ID, error code: ");
		lua_api().lua_pushstring(L, hashed);
		return 1;
	});
}

// Walks the hub's own map rather than a copy, which a finalizer that raises
// would leave behind; the walk ends when a finalizer changes the pair.
int lua_get_title_properties(lua_State *L) {
	const char *function = "Backend.get_title_properties";
	return with_pair(L, function, answer_empty_table, [&](larkspur::Backend &b, Session &) {
		// The walk records the stack height before the result table is pushed, so abandoning it
		// also removes a half-filled table.
		DataWalk walk(L, pair_generation());
		const auto &properties = b.hub()->get_title_properties();
		if (!walk.new_table(0, int(properties.size())))
			return walk.abandon(function, answer_empty_table);
		for (const auto &property : properties) {
			// The order of the two tests matters: when pushing the key finds the pair changed,
			// property.second is not touched, since the map may already be destroyed.
			if (!walk.push_text(property.first.c_str()) || !walk.push_text(property.second.c_str()))
				return walk.abandon(function, answer_empty_table);
			// Key and value lie above the table, which is therefore at -3; settable pops both and
			// leaves the table on top for the next round.
			lua_api().lua_settable(L, -3);
		}
		return 1;
	});
}

// Two bindings are published under two names each: destroy also as __gc, and steam_auth also as
// authenticate. A change to either binding shows under both names.
const plugin_foundation::LuaFunctionEntry BACKEND_FUNCTIONS[] = {
    {"create", lua_create},
    {"__gc", lua_destroy},
    {"destroy", lua_destroy},
    {"update", lua_update},
    {"connect", lua_connect},
    {"disconnect", lua_disconnect},
    {"state", lua_state},
    {"read_profile_attribute_as_number", lua_read_profile_attribute_as_number},
    {"write_profile_attribute_as_number", lua_write_profile_attribute_as_number},
    {"read_profile_attribute_as_string", lua_read_profile_attribute_as_string},
    {"write_profile_attribute_as_string", lua_write_profile_attribute_as_string},
    {"steam_auth", lua_steam_auth},
    {"authenticate", lua_steam_auth},
    {"load_entities", lua_load_entities},
    {"commit", lua_commit},
    {"query_commit", lua_query_commit},
    {"new_profile_created", lua_new_profile_created},
    {"get_error", lua_get_error},
    {"active_requests", lua_active_requests},
    {"set_log_level", lua_set_log_level},
    {"get_hashed_profile_id", lua_get_hashed_profile_id},
    {"get_title_properties", lua_get_title_properties},
};

struct NumberConstant {
	const char *name;
	double value;
};

// The values come from the enums the bindings answer with.
const NumberConstant BACKEND_CONSTANTS[] = {
    {"CONNECTION_UNINITIALIZED", larkspur::CONNECTION_UNINITIALIZED},
    {"CONNECTION_INITIALIZED", larkspur::CONNECTION_INITIALIZED},
    {"CONNECTION_CONNECTING", larkspur::CONNECTION_CONNECTING},
    {"CONNECTION_CONNECTED", larkspur::CONNECTION_CONNECTED},
    {"CONNECTION_WAITING_AUTH_TICKET", larkspur::CONNECTION_WAITING_AUTH_TICKET},
    {"CONNECTION_AUTHENTICATING", larkspur::CONNECTION_AUTHENTICATING},
    {"CONNECTION_AUTHENTICATED", larkspur::CONNECTION_AUTHENTICATED},
    {"CONNECTION_DISCONNECTING", larkspur::CONNECTION_DISCONNECTING},
    {"CONNECTION_ENTITIES_LOADED", larkspur::CONNECTION_ENTITIES_LOADED},
    {"CONNECTION_ERROR", larkspur::CONNECTION_ERROR},
    {"ERR_OK", larkspur_plugin::ERR_OK},
    {"ERR_UNKNOWN", larkspur_plugin::ERR_UNKNOWN},
    {"ERR_AUTH", larkspur_plugin::ERR_AUTH},
    {"ERR_LOADING_PROFILE", larkspur_plugin::ERR_LOADING_PROFILE},
    {"ERR_TITLE_ID_DISABLED", larkspur_plugin::ERR_TITLE_ID_DISABLED},
    {"ERR_COMMIT", larkspur_plugin::ERR_COMMIT},
    {"ERR_LOAD_ENTITIES", larkspur_plugin::ERR_LOAD_ENTITIES},
    {"ERR_SESSION_GENERIC", larkspur_plugin::ERR_SESSION_GENERIC},
    {"ERR_SESSION_JOIN", larkspur_plugin::ERR_SESSION_JOIN},
    {"ERR_SESSION_LEAVE", larkspur_plugin::ERR_SESSION_LEAVE},
    {"RES_OK", larkspur::RES_OK},
    {"RES_UNKNOWN_ERR", larkspur::RES_UNKNOWN_ERR},
    {"RES_INVALID_STATE", larkspur::RES_INVALID_STATE},
    {"RES_AUTH_IN_PROGRESS", larkspur::RES_AUTH_IN_PROGRESS},
    {"RES_INVALID_USER", larkspur::RES_INVALID_USER},
    {"RES_HTTP_ERROR", larkspur::RES_HTTP_ERROR},
    {"RES_DNS_ERROR", larkspur::RES_DNS_ERROR},
    {"RES_INVALID_TRANSACTION", larkspur::RES_INVALID_TRANSACTION},
    {"RES_INVALID_ATTRIBUTE", larkspur::RES_INVALID_ATTRIBUTE},
    {"RES_NO_PENDING_DATA", larkspur::RES_NO_PENDING_DATA},
    {"RES_COMM_ERROR", larkspur::RES_COMM_ERROR},
    {"RES_NO_SUCH_ENTITY", larkspur::RES_NO_SUCH_ENTITY},
    {"RES_NO_CHANGE", larkspur::RES_NO_CHANGE},
    {"RES_INVALID_ENTITY_ID", larkspur::RES_INVALID_ENTITY_ID},
    {"RES_ACTIVE_SESSION", larkspur::RES_ACTIVE_SESSION},
    {"RES_NO_ACTIVE_SESSION", larkspur::RES_NO_ACTIVE_SESSION},
    {"RES_PARSE_ERROR", larkspur::RES_PARSE_ERROR},
    {"RES_TITLE_ID_DISABLED", larkspur::RES_TITLE_ID_DISABLED},
    {"COMMIT_WAITING", larkspur::COMMIT_WAITING},
    {"COMMIT_SUCCESS", larkspur::COMMIT_SUCCESS},
    {"COMMIT_ERROR", larkspur::COMMIT_ERROR},
    {"COMMIT_BLOCKED", larkspur::COMMIT_BLOCKED},
    {"ENV_DEV", larkspur::ENV_DEV},
    {"ENV_PROD", larkspur::ENV_PROD},
    {"ENV_STAGE", larkspur::ENV_STAGE},
};

} // namespace

// ---------------------------------------------------------------- shared pieces

const engine::EngineLuaApi &lua_api() { return *larkspur_plugin::plugin_state().lua; }

// Converting a double that does not fit an integer is undefined in C++, so NaN and values out of
// range are dealt with first. 3000000000 gives INT32_MAX, -2.9 is cut to -2, and an argument that
// is no number reads as 0.
int32_t int_argument(lua_State *L, int index) {
	double value = lua_api().lua_tonumber(L, index);
	if (isnan(value))
		return 0;
	if (value >= 2147483647.0)
		return INT32_MAX;
	if (value <= -2147483648.0)
		return INT32_MIN;
	return int32_t(value);
}

// Same care for an unsigned value: -5 and NaN give 0, 5000000000 gives UINT32_MAX. Ids above
// INT32_MAX have to be read with this one, as int_argument would clamp them.
uint32_t uint_argument(lua_State *L, int index) {
	double value = lua_api().lua_tonumber(L, index);
	if (isnan(value) || value <= 0)
		return 0;
	if (value >= 4294967295.0)
		return UINT32_MAX;
	return uint32_t(value);
}

const char *text_argument(lua_State *L, int index) { return plugin_foundation::text_value(lua_api(), L, index); }

// Scripts see only the low 32 bits of the id, as a signed number: 1000 stays 1000, 4294968296 also
// gives 1000, and 4294967295 gives -1.
int32_t script_entity_id(const larkspur::Entity &entity) { return int32_t(uint32_t(entity.EntityId)); }

// Handed out by reference because DataWalk keeps its address to watch the live counter; the
// address of a copy would never show a change.
const uint64_t &pair_generation() { return _pair_generation; }

void next_pair_generation() { ++_pair_generation; }

// Keeps the counter's address as well as its present value; comparing the two later shows a
// change. base is the stack height on entry, with the arguments still below it, and is what
// abandon returns to.
DataWalk::DataWalk(lua_State *state, const uint64_t &generation)
    : lua(lua_api()), L(state), watched(&generation), start(generation), base(lua.lua_gettop(state)) {}

// Lua keeps the block while it is on the stack, and drops it by itself when a
// finalizer raises.
bool DataWalk::push_long_text(const char *text, size_t length) {
	// This allocation can run the garbage collector, and with it a script finalizer that destroys
	// the backend. text may then point to freed memory, hence the check before it is copied.
	void *copy = lua.lua_newuserdata(L, length);
	if (!intact())
		return false;
	memcpy(copy, text, length);
	// Pushing the string can collect again, but it now reads from the block Lua owns and not from
	// the library's text.
	lua.lua_pushlstring(L, static_cast<const char *>(copy), length);
	// Removes the block from under the string, so that success leaves exactly one new value on the
	// stack.
	lua.lua_remove(L, -2);
	// Checked once more because the push itself may have run a finalizer; the caller must know
	// before it touches the next library record.
	return intact();
}

int DataWalk::abandon(const char *function, FallbackAnswer fallback) {
	// Drops everything pushed since the walk began, so the fallback's values are the only results,
	// however far the walk had got.
	lua.lua_settop(L, base);
	log_warning("%s: the backend changed during the call", function);
	return fallback(L);
}

// On true the finished table is on top of the stack. On false partial values are left there and
// entity may no longer exist, so the caller must not read it again and should end with the walk's
// abandon.
bool push_entity_record(DataWalk &walk, const larkspur::Entity &entity) {
	const engine::EngineLuaApi &lua = lua_api();
	lua_State *L = walk.state();
	if (!walk.new_table(0, 4))
		return false;
	// The entries refer to the entity's own strings without copying them. That holds only because
	// the loop stops at the first push that fails and so never reads a string of a destroyed
	// entity.
	const struct {
		const char *name;
		const larkspur::string &text;
	} fields[] = {{"key", entity.Name}, {"type", entity.Type}, {"data", entity.Data}};
	for (const auto &field : fields) {
		if (!walk.push_text(field.text.c_str()))
			return false;
		lua.lua_setfield(L, -2, field.name);
	}
	plugin_foundation::set_number_field(lua, L, "backend_id", script_entity_id(entity));
	return true;
}

// Leaves one table on the stack. A null details becomes an empty text, so scripts can use the
// field as a string without testing it.
void push_error_table(lua_State *L, int32_t reason, const char *details) {
	const engine::EngineLuaApi &lua = lua_api();
	lua.lua_createtable(L, 0, 0);
	plugin_foundation::set_number_field(lua, L, "reason", reason);
	plugin_foundation::set_string_field(lua, L, "details", details ? details : "");
}

void push_error_code_table(lua_State *L, int32_t reason, const char *prefix, int32_t code) {
	// The text is built in a record on the stack, so prefix and code together are held to the 255
	// characters of its details.
	larkspur_plugin::ErrorInfo error;
	larkspur_plugin::set_error_code(error, reason, prefix, code);
	push_error_table(L, error.reason, error.details);
}

int answer_error_or_nil(lua_State *L, const larkspur_plugin::ErrorInfo &error) {
	if (error.reason == larkspur_plugin::ERR_OK)
		return answer_nil(L);
	push_error_table(L, error.reason, error.details);
	return 1;
}

void log_info(const char *format, ...) {
	va_list args;
	va_start(args, format);
	vlog(INFO, format, args);
	va_end(args);
}

void log_warning(const char *format, ...) {
	va_list args;
	va_start(args, format);
	vlog(WARNING, format, args);
	va_end(args);
}

void log_error(const char *format, ...) {
	va_list args;
	va_start(args, format);
	vlog(ERROR, format, args);
	va_end(args);
}

// The answer functions share one contract: push the failure values of a binding and return how
// many there are. Lua takes that count as the number of results, so the two must agree.
int answer_nothing(lua_State *) { return 0; }

int answer_nil(lua_State *L) {
	lua_api().lua_pushnil(L);
	return 1;
}

// Does the same as answer_nil but is a function of its own, because answer_after_exception
// recognises it by its address and then answers with an error table. Passing answer_nil in its
// place would hide exceptions from the script.
int answer_nil_or_error(lua_State *L) { return answer_nil(L); }

int answer_no_backend_error(lua_State *L) {
	push_error_table(L, larkspur_plugin::ERR_UNKNOWN, NO_BACKEND);
	return 1;
}

int answer_empty_table(lua_State *L) {
	lua_api().lua_createtable(L, 0, 0);
	return 1;
}

int answer_not_text(lua_State *L, const char *function, int argument, FallbackAnswer fallback) {
	log_error("%s: argument %d is not a text", function, argument);
	return fallback(L);
}

int answer_without_pair(lua_State *L, const char *function, FallbackAnswer fallback) {
	log_error("%s: %s", function, NO_BACKEND);
	return fallback(L);
}

// what() belongs to the exception and ends with it, so the text is copied, cut to the size of the
// buffer. It goes through %s because it may itself contain percent signs.
void keep_exception_text(ExceptionText &kept, const char *what) {
	snprintf(kept.text, sizeof kept.text, "%s", what ? what : "");
}

int answer_after_exception(lua_State *L, int top, const char *function, const char *what, FallbackAnswer fallback) {
	log_error("%s: %s", function, what);
	// The exception may have struck with a table half built; going back to top removes such
	// leftovers before the answer is pushed.
	lua_api().lua_settop(L, top);
	// These two fallbacks belong to functions whose failures are error tables, so the script gets
	// the exception's text there. The others keep their plain failure value and the text is found
	// only in the log.
	if (fallback == answer_no_backend_error || fallback == answer_nil_or_error) {
		push_error_table(L, larkspur_plugin::ERR_UNKNOWN, what);
		return 1;
	}
	return fallback(L);
}

// ---------------------------------------------------------------- the pair

larkspur::Backend *backend() { return _backend; }
Session *session() { return _session; }

bool create_backend(int32_t title_number, int32_t environment, engine::EngineAllocatorApi *allocator_api,
                    const char *name) {
	PF_ASSERT(_backend == nullptr, "Assertion failed");
	PF_ASSERT(_session == nullptr, "Assertion failed");
	// Where execution goes on past the asserts, a pair still alive is destroyed first, so two
	// backends never exist side by side here.
	if (_backend || _session)
		destroy_backend();
	// Advanced before anything is made, so walks begun earlier notice even when the creation fails
	// further down.
	next_pair_generation();

	larkspur::Backend *b =
	    larkspur_plugin::make_plugin_object<larkspur::Backend>(title_number, environment, allocator_api, name);
	if (!b) {
		log_error("Backend.create: no memory for the backend");
		return false;
	}
	// The constructor cannot report a missing hub or data manager, so both are tested here, and
	// each failure disposes of the backend made so far.
	larkspur::Hub *hub = b->hub();
	if (!hub) {
		log_error("Backend.create: the connection hub could not be made");
		dispose_backend(b);
		return false;
	}
	if (!hub->data_manager()) {
		log_error("Backend.create: the data manager could not be made");
		dispose_backend(b);
		return false;
	}

	Session *s = nullptr;
	// An exception from the Session's construction is turned into null here. If it left this
	// function, the backend made above would be lost, since _backend does not hold it yet.
	try {
		s = larkspur_plugin::make_plugin_object<Session>(hub);
	} catch (...) {
		s = nullptr;
	}
	if (!s || !hub->game_manager()) {
		log_error("Backend.create: %s", s ? "the game manager could not be made" : "no memory for the session");
		// The session goes before the backend, the same order as in destroy_backend, because it
		// holds memory of the library that the backend's shutdown ends.
		larkspur_plugin::dispose_plugin_object(s);
		dispose_backend(b);
		return false;
	}
	// Stored only now that nothing can fail any more; until here backend() and session() give
	// null, and a failed creation leaves no pair behind.
	_backend = b;
	_session = s;
	return true;
}

void destroy_backend() {
	PF_ASSERT(_backend != nullptr, "Assertion failed");
	PF_ASSERT(_session != nullptr, "Assertion failed");
	next_pair_generation();
	// The poll storage and the Session hold memory of the client library,
	// which the Backend's shutdown ends.
	release_poll_storage();
	Session *s = _session;
	larkspur::Backend *b = _backend;
	// The globals are cleared before either object is disposed of, so code that asks for the pair
	// during the teardown finds none instead of one half destroyed.
	_session = nullptr;
	_backend = nullptr;
	larkspur_plugin::dispose_plugin_object(s);
	// Tested because dispose_backend calls shutdown through the pointer, and a script may call
	// Backend.destroy with no backend alive.
	if (b)
		dispose_backend(b);
}

void register_backend_module(const engine::EngineLuaApi &lua) {
	// Functions and constants are registered without a pair, so scripts can read Backend.ENV_DEV
	// and the like before they call create.
	plugin_foundation::register_lua_functions(lua, MODULE, BACKEND_FUNCTIONS);
	for (const NumberConstant &constant : BACKEND_CONSTANTS)
		lua.set_module_number(MODULE, constant.name, constant.value);
}

} // namespace larkspur_lua
