// The game manager: game-session state (nothing is exchanged with the
// game-session service) and item-server scripts, whose replies arrive inside
// the hub's update and are applied to the library's current data manager
// before the caller's callback runs.
#include "larkspur/data_manager.h"
#include "larkspur/rest_transport.h"
#include "larkspur/src/game_manager_impl.h"
#include "larkspur/src/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace larkspur {
namespace impl {
namespace {

// Plain ASCII range tests rather than isalnum, so the locale cannot change the answer. Bytes from
// 0x80 up match no test and get escaped.
bool unreserved(unsigned char c) {
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
	       c == '_' || c == '~';
}

// Posts the script run; false when the request cannot be built or started,
// and no reply will come for it.
bool post_script(GameManager *self, int session_id, const char *script, const message::ParamMap *params,
                 RestCallback reply_function) {
	IRestTransport *transport = get_transport();
	if (!transport)
		return false;
	try {
		larkspur::string url(get_item_url());
		url += "/run/";
		url += encode_path_segment(script);
		char session[16];
		snprintf(session, sizeof session, "/%d", session_id);
		url += session;

		message::ScriptRequest request;
		request.Script = script ? script : "";
		if (params)
			request.Params = *params;
		larkspur::string body;
		request.serialize_message(body);
		return transport->post(url.c_str(), body.c_str(), "application/json", self, reply_function) >= 0;
	} catch (const std::exception &e) {
		LK_LOG_ERROR("Error starting item server script: %s", e.what());
		return false;
	}
}

// Parses a script reply; one that cannot be read reaches the caller through
// fail (RES_PARSE_ERROR and the reader's text), then the exception goes on to
// the hub's guard.
template <class Fail> void parse_reply(message::ScriptResponse &response, const larkspur::string &body, Fail fail) {
	// The caller's callback runs before the rethrow, because nothing after parse_reply in the
	// reply handler executes once the exception leaves. Hub::update catches it and puts the hub
	// back to STATE_INITIALIZED, so an unreadable script reply also ends the hub's connected
	// state.
	try {
		response.parse_message(body.c_str());
	} catch (const LarkspurCustomException &e) {
		fail(e.what());
		throw;
	}
}

} // namespace

larkspur::string encode_path_segment(const char *text) {
	static const char HEX[] = "0123456789ABCDEF";
	const char *segment = text ? text : "";
	// "." and ".." are dot segments, which libcurl removes with the segment
	// before them: encoded, they stay a name.
	const bool dot_segment = strcmp(segment, ".") == 0 || strcmp(segment, "..") == 0;
	larkspur::string encoded;
	for (const char *p = segment; *p; ++p) {
		unsigned char c = static_cast<unsigned char>(*p);
		if (unreserved(c) && !dot_segment) {
			encoded += static_cast<char>(c);
		} else {
			encoded += '%';
			encoded += HEX[c >> 4];
			encoded += HEX[c & 15];
		}
	}
	return encoded;
}

// ---------------------------------------------------------------------------
// Game sessions: with no session ever joined these only report the state.

void GameManager::update() {
	if (session_id == 0)
		return;
	int64_t now = static_cast<int64_t>(time(nullptr));
	// The comparison is strict. With an interval of 10, a call at second 100 sets 110; a call at
	// 110 changes nothing, and one at 111 sets 121.
	if (now > next_poll_time)
		next_poll_time = now + poll_interval;
}

// start and join require that no session is current, while set_state, stop and leave require one.
// None of the five writes session_id, so calling one does not alter what the next answers.
ResultCode GameManager::start(const char *) { return session_id != 0 ? RES_ACTIVE_SESSION : RES_OK; }
ResultCode GameManager::set_state(int) { return session_id == 0 ? RES_NO_ACTIVE_SESSION : RES_OK; }
ResultCode GameManager::stop() { return session_id == 0 ? RES_NO_ACTIVE_SESSION : RES_OK; }
ResultCode GameManager::join(int) { return session_id != 0 ? RES_ACTIVE_SESSION : RES_OK; }
ResultCode GameManager::leave() { return session_id == 0 ? RES_NO_ACTIVE_SESSION : RES_OK; }
// A next_poll_time already set stays as it is; the new interval counts from the next time update
// moves it.
void GameManager::set_heartbeat_interval(int seconds) { poll_interval = seconds; }

// ---------------------------------------------------------------------------
// Item-server scripts

// A run that cannot start answers RES_COMM_ERROR, as a connect that cannot
// start does, and registers nothing: a reply of an earlier run still reaches
// its own caller.
ResultCode GameManager::item_server_script_old(int session, const char *script, const message::ParamMap *params,
                                               void *context, ItemServerCallbackOld callback) {
	if (!post_script(this, session, script, params, old_script_reply_function))
		return RES_COMM_ERROR;
	old_script_context = context;
	old_script_callback = callback;
	return RES_OK;
}

ResultCode GameManager::item_server_script(int session, const char *script, const message::ParamMap *params,
                                           void *context, ItemServerCallback callback) {
	if (!post_script(this, session, script, params, script_reply_function))
		return RES_COMM_ERROR;
	script_context = context;
	script_callback = callback;
	return RES_OK;
}

void GameManager::script_reply_function(void *context, uint64_t, larkspur::string &body, bool success, int http_status,
                                        const char *) {
	static_cast<GameManager *>(context)->on_script_reply(body, success, http_status);
}

void GameManager::old_script_reply_function(void *context, uint64_t, larkspur::string &body, bool success,
                                            int http_status, const char *) {
	static_cast<GameManager *>(context)->on_old_script_reply(body, success, http_status);
}

// Checks run in order: transport result, parsing, server code, data sync. The first that fails
// reports through fail and ends the handling, so the success callback runs only once the data
// manager has taken the response.
void GameManager::on_script_reply(larkspur::string &body, bool success, int http_status) {
	const larkspur::vector<Entity> no_entities;
	const larkspur::vector<Attribute> no_attributes;
	const message::ParamMap no_params;
	// The callback is optional, hence the test. Failures pass empty lists, and the text may be
	// null, as it is for a transport failure.
	auto fail = [&](int code, const char *text) {
		if (script_callback)
			script_callback(script_context, no_entities, no_attributes, no_attributes, no_params, code, text);
	};
	if (!success || http_status != 200) {
		fail(RES_UNKNOWN_ERR, nullptr);
		return;
	}
	LK_LOG_INFO("%s", body.c_str());
	message::ScriptResponse response;
	parse_reply(response, body, [&](const char *text) { fail(RES_PARSE_ERROR, text); });
	// The server's own code and text go to the caller unchanged, and nothing of the response is
	// applied.
	if (response.code != 0) {
		fail(response.code, response.text.c_str());
		return;
	}
	larkspur::DataManager *data_manager = get_data_manager();
	if (!data_manager || data_manager->sync_with_response(response) != RES_OK) {
		LK_LOG_ERROR("Error synchronizing data with response");
		fail(RES_UNKNOWN_ERR, "Sync error");
		return;
	}
	// Attributes and ProfileAttrCreated sit side by side as attribute lists, so swapping them
	// would still compile. The text pointer belongs to the local response and is valid only during
	// the callback.
	if (script_callback)
		script_callback(script_context, response.EntitiesCreated, response.Attributes, response.ProfileAttrCreated,
		                response.Params, 0, response.text.c_str());
}

void GameManager::on_old_script_reply(larkspur::string &body, bool success, int http_status) {
	const message::ParamMap no_params;
	if (!success || http_status != 200) {
		const larkspur::vector<Entity> no_entities;
		if (old_script_callback)
			old_script_callback(old_script_context, no_entities, no_params, RES_UNKNOWN_ERR, nullptr);
		return;
	}
	message::ScriptResponse response;
	parse_reply(response, body, [&](const char *text) {
		const larkspur::vector<Entity> no_entities;
		if (old_script_callback)
			old_script_callback(old_script_context, no_entities, no_params, RES_PARSE_ERROR, text);
	});
	// Applied whatever the server's code: this variant always took the created
	// and deleted entities.
	larkspur::DataManager *data_manager = get_data_manager();
	// This only logs; the callback below still receives the server's code and lists.
	if (!data_manager || !data_manager->implementation())
		LK_LOG_ERROR("Error synchronizing data with response");
	if (data_manager) {
		// Insertions come before removals, so an entity named in both lists ends up removed.
		for (const Entity &entity : response.EntitiesCreated)
			data_manager->insert_entity(entity);
		for (int32_t deleted : response.EntitiesDeleted)
			data_manager->remove_entity(deleted);
	}
	if (old_script_callback)
		old_script_callback(old_script_context, response.EntitiesCreated, response.Params, response.code,
		                    response.text.c_str());
}

GameManager *create_game_manager(GameManagerListener *listener) {
	// Null here leaves the handle without an implementation; Hub::init_game_manager tests for that
	// and discards such a handle.
	void *memory = allocate(sizeof(GameManager));
	return memory ? new (memory) GameManager(listener) : nullptr;
}

void destroy_game_manager(GameManager *game_manager) { destroy_object(game_manager); }

} // namespace impl

// ---------------------------------------------------------------------------
// The handle: forwards to the implementation; without one, every operation
// answers RES_UNKNOWN_ERR or does nothing.

GameManager::GameManager(GameManagerListener *listener) : m_impl(impl::create_game_manager(listener)) {}

GameManager::~GameManager() {
	impl::destroy_game_manager(m_impl);
	m_impl = nullptr;
}

void GameManager::update() {
	if (m_impl)
		m_impl->update();
}
ResultCode GameManager::start(const char *session_name) {
	return m_impl ? m_impl->start(session_name) : RES_UNKNOWN_ERR;
}
ResultCode GameManager::set_state(int state) { return m_impl ? m_impl->set_state(state) : RES_UNKNOWN_ERR; }
ResultCode GameManager::stop() { return m_impl ? m_impl->stop() : RES_UNKNOWN_ERR; }
ResultCode GameManager::join(int session_id) { return m_impl ? m_impl->join(session_id) : RES_UNKNOWN_ERR; }
ResultCode GameManager::leave() { return m_impl ? m_impl->leave() : RES_UNKNOWN_ERR; }
void GameManager::set_heartbeat_interval(int seconds) {
	if (m_impl)
		m_impl->set_heartbeat_interval(seconds);
}
ResultCode GameManager::item_server_script_old(int session_id, const char *script, const message::ParamMap *params,
                                               void *context, ItemServerCallbackOld callback) {
	// On RES_UNKNOWN_ERR from a missing implementation, the callback was not stored and will not
	// be called.
	return m_impl ? m_impl->item_server_script_old(session_id, script, params, context, callback) : RES_UNKNOWN_ERR;
}
ResultCode GameManager::item_server_script(int session_id, const char *script, const message::ParamMap *params,
                                           void *context, ItemServerCallback callback) {
	return m_impl ? m_impl->item_server_script(session_id, script, params, context, callback) : RES_UNKNOWN_ERR;
}

} // namespace larkspur
