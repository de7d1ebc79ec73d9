// Lua module Backend and the one backend pair of the process (the
// larkspur::Backend and its Session) that every function of the four backend
// modules reaches through backend() and session(). Also the small pieces the
// other three binding files share: argument readers, the error table, the
// plug-in's log lines and the guard that keeps C++ exceptions out of Lua.
#pragma once

#include <stdint.h>
#include <string.h>

#include <exception>

#include "platform/engine/plugin_api.h"

namespace larkspur {
class Backend;
struct Entity;
} // namespace larkspur
namespace larkspur_plugin {
class Session;
struct ErrorInfo;
} // namespace larkspur_plugin

namespace larkspur_lua {

using larkspur_plugin::Session;

/// Adds the 22 functions of Backend in their order, then its constants.
void register_backend_module(const engine::EngineLuaApi &lua);

/// BackendItem (6 functions), BackendStats (2) and BackendSession (12), each
/// in its order; setup calls them after register_backend_module.
void register_backend_item_module(const engine::EngineLuaApi &lua);
void register_backend_stats_module(const engine::EngineLuaApi &lua);
void register_backend_session_module(const engine::EngineLuaApi &lua);

/// Builds the pair from the plug-in allocator, destroying a live one first
/// (reported as a failed check). On any failure (no memory, no hub) nothing
/// is kept, an error line is logged and false is returned.
bool create_backend(int32_t title_number, int32_t environment, engine::EngineAllocatorApi *allocator_api,
                    const char *name);
/// Destroys the Session, then shuts the Backend down and destroys it; without
/// a pair it reports the failed checks and does nothing else.
void destroy_backend();
/// The live pair, or null before create, after destroy or after a failed
/// create. Both are set or neither is.
larkspur::Backend *backend();
Session *session();

// ---------------------------------------------------------------- shared by the binding files

/// What a binding answers when it cannot run: it leaves its results on the
/// stack and returns their number.
typedef int (*FallbackAnswer)(lua_State *L);

/// The engine's Lua API kept by the plug-in state.
const engine::EngineLuaApi &lua_api();

/// Truncated toward zero and saturated at the int32 limits; NaN, nil, a
/// missing argument and anything that is no number read as 0.
int32_t int_argument(lua_State *L, int index);
/// As int_argument, saturated at the uint32 limits (transaction ids).
uint32_t uint_argument(lua_State *L, int index);
/// The text of a string or a number (converted in place); null for any
/// other value and for a missing argument.
const char *text_argument(lua_State *L, int index);

/// The entity id scripts see: the low 32 bits of the EntityId, signed.
int32_t script_entity_id(const larkspur::Entity &entity);

// ---------------------------------------------------------------- results from the pair's data
//
// Every allocation a binding makes in Lua (a text pushed, a table made, a
// number argument turned into text) may run finalizers, and a finalizer may
// call any module function: destroy or replace the pair, add or change
// entities, deliver replies through Backend.update. lua_pushlstring even runs
// the collector before it reads its source. So a binding reads and converts
// all its arguments before it looks up the pair, and a binding that pushes
// from the pair's data watches a generation count: each push that can collect
// copies its text first and is followed by a look at the count, and once the
// count moved the binding reads nothing of that data again and gives the
// answer of a call without a backend.

/// Moves on when the pair is made or ended, and when a binding changes what
/// the bindings push from (entities, profile attributes, title properties;
/// Backend.update, whose replies change them all). Functions that only read
/// leave it, so a finalizer that only reads changes no answer.
const uint64_t &pair_generation();
void next_pair_generation();

/// One result pushed from data that a generation counter guards. Holds no
/// resource, so a finalizer that raises during a push leaves nothing behind.
class DataWalk {
  public:
	DataWalk(lua_State *L, const uint64_t &generation);
	/// False once the watched data changed since the walk began: nothing read
	/// from it before may be used again.
	bool intact() const { return *watched == start; }
	lua_State *state() const { return L; }
	/// lua_createtable, then intact().
	bool new_table(int array_size, int record_size) {
		lua.lua_createtable(L, array_size, record_size);
		return intact();
	}
	/// Pushes the text up to its first NUL from a copy of its own, then
	/// intact(). The text is read only while the data is intact.
	bool push_text(const char *text) {
		// One pass finds the end and copies: most texts are short names.
		char copy[SHORT_TEXT_BYTES];
		size_t length = 0;
		while (length < SHORT_TEXT_BYTES && (copy[length] = text[length]) != '\0')
			++length;
		if (length == SHORT_TEXT_BYTES)
			return push_long_text(text, length + strlen(text + length));
		lua.lua_pushlstring(L, copy, length);
		return intact();
	}
	/// Drops what the walk pushed, logs "<function>: the backend changed during
	/// the call" and answers with fallback.
	int abandon(const char *function, FallbackAnswer fallback);

  private:
	/// Texts shorter than this are copied on the C stack, longer ones into a
	/// block of Lua's own.
	static const size_t SHORT_TEXT_BYTES = 256;
	bool push_long_text(const char *text, size_t length);

	const engine::EngineLuaApi &lua;
	lua_State *L;
	const uint64_t *watched;
	uint64_t start;
	int base;
};

/// Pushes {key = Name, type = Type, data = Data, backend_id = id}, the record
/// of an item or a statistic; false (with the record half made) once the walk
/// is no longer intact.
bool push_entity_record(DataWalk &walk, const larkspur::Entity &entity);

/// Leaves {reason = reason, details = details} on the stack.
void push_error_table(lua_State *L, int32_t reason, const char *details);
/// "<prefix><code>" as the details of an error table with the reason.
void push_error_code_table(lua_State *L, int32_t reason, const char *prefix, int32_t code);
/// nil for no error (reason ERR_OK), else the error's table; one result.
int answer_error_or_nil(lua_State *L, const larkspur_plugin::ErrorInfo &error);

/// The plug-in's own lines, on "Larkspur Plugin"; info only while verbose.
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

int answer_nothing(lua_State *L);
int answer_nil(lua_State *L);
/// nil; after an exception the error table {ERR_UNKNOWN, what} instead.
int answer_nil_or_error(lua_State *L);
int answer_no_backend_error(lua_State *L);
int answer_empty_table(lua_State *L);

/// Logs "<function>: argument <argument> is not a text" and answers with
/// fallback.
int answer_not_text(lua_State *L, const char *function, int argument, FallbackAnswer fallback);

/// Runs body() and answers with what it returns. An exception that body lets
/// out (out of memory included) is logged as "<function>: <text>", the stack
/// is put back and fallback answers instead.
template <typename Body> int guarded(lua_State *L, const char *function, FallbackAnswer fallback, Body &&body);

/// Runs body(backend, session) on the live pair, guarded. Without a pair it
/// logs "<function>: No backend" and answers with fallback. For bindings that
/// change nothing the bindings push from.
template <typename Body> int with_pair(lua_State *L, const char *function, FallbackAnswer fallback, Body &&body);
/// with_pair for bindings that change entities, profile attributes or title
/// properties: the pair's generation moves first.
template <typename Body> int changing_pair(lua_State *L, const char *function, FallbackAnswer fallback, Body &&body);

/// The failure halves of guarded and with_pair, shared so their templates
/// stay small.
int answer_without_pair(lua_State *L, const char *function, FallbackAnswer fallback);
int answer_after_exception(lua_State *L, int top, const char *function, const char *what, FallbackAnswer fallback);

/// An exception's text, kept past its handler.
struct ExceptionText {
	char text[256];
};
void keep_exception_text(ExceptionText &kept, const char *what);

template <typename Body> int guarded(lua_State *L, const char *function, FallbackAnswer fallback, Body &&body) {
	int top = lua_api().lua_gettop(L);
	ExceptionText what;
	try {
		return body();
	} catch (const std::exception &e) {
		keep_exception_text(what, e.what());
	} catch (...) {
		keep_exception_text(what, "unknown exception");
	}
	// Answered after the handler: the answer calls into Lua, and a finalizer
	// that raises there must not leave a caught exception alive.
	return answer_after_exception(L, top, function, what.text, fallback);
}

template <typename Body> int with_pair(lua_State *L, const char *function, FallbackAnswer fallback, Body &&body) {
	larkspur::Backend *b = backend();
	Session *s = session();
	if (!b || !s)
		return answer_without_pair(L, function, fallback);
	return guarded(L, function, fallback, [&] { return body(*b, *s); });
}

template <typename Body> int changing_pair(lua_State *L, const char *function, FallbackAnswer fallback, Body &&body) {
	next_pair_generation();
	return with_pair(L, function, fallback, static_cast<Body &&>(body));
}

/// Forgets the poll functions' working storage; called before the client
/// library that provided it is shut down.
void release_poll_storage();

} // namespace larkspur_lua
