// The game manager: the client's door to the game-session service (whose
// operations only report the session state: nothing is exchanged) and to the
// item service, which runs a named server script for the player. The hub
// creates, pumps and destroys it; the plug-in's Session calls it. Script
// replies arrive inside the hub's update, are applied to the library's current
// data manager and then reach the caller's plain callback.
#pragma once

#include "larkspur/larkspur.h"
#include "larkspur/message/data.h"
#include "larkspur/model.h"

namespace larkspur {

namespace impl {
class GameManager;
}

enum GameSessionState {
	STATE_CREATED = 0,
	STATE_STARTING = 1,
	STATE_RUNNING = 2,
	STATE_EOR = 3, // end of round
	STATE_DELETED = 4,
};

/// The reply of item_server_script_old; lists, map and message live for the
/// call only. Code 1 with a null message: the transfer failed or the status
/// was not 200; RES_PARSE_ERROR: the reply could not be read.
typedef void (*ItemServerCallbackOld)(void *context, const larkspur::vector<Entity> &created_entities,
                                      const message::ParamMap &params, int code, const char *message);
/// The reply of item_server_script, as above; the attribute list always
/// arrives empty.
typedef void (*ItemServerCallback)(void *context, const larkspur::vector<Entity> &created_entities,
                                   const larkspur::vector<Attribute> &attributes,
                                   const larkspur::vector<Attribute> &created_profile_attributes,
                                   const message::ParamMap &params, int code, const char *message);

// Implemented by a game-session client (the plug-in's Session). The game
// manager keeps no reference to it and never calls it.
class GameManagerListener {
  public:
	virtual void on_game_session_updated(int session_id, int state, int error, const char *message) = 0;
	virtual void on_game_session_joined(int word1, int word2, int code, int word4, const char *message) = 0;
	virtual void on_game_session_left(int word1, int code, const char *message) = 0;

  protected:
	~GameManagerListener() = default;
};

class GameManager {
  public:
	/// Allocates the implementation through the library allocator (none when
	/// that fails). The listener is not kept.
	explicit GameManager(GameManagerListener *listener = nullptr);
	/// Destroys and frees the implementation; replies still in flight go to a
	/// destroyed object, so the hub destroys it only when shutting down.
	~GameManager();
	GameManager(const GameManager &) = delete;
	GameManager &operator=(const GameManager &) = delete;

	/// The hub's pump: keeps the poll time of an active session; sends nothing.
	void update();
	// Session operations report the state only (no session is ever active):
	// RES_ACTIVE_SESSION or RES_NO_ACTIVE_SESSION, else RES_OK.
	ResultCode start(const char *session_name);
	ResultCode set_state(int state);
	ResultCode stop();
	ResultCode join(int session_id);
	ResultCode leave();
	void set_heartbeat_interval(int seconds);

	/// POSTs the script run; the reply applies the created and deleted entities
	/// to the current data manager, whatever its code, then calls the callback.
	/// The callback and context replace those of the previous call. RES_OK, or
	/// RES_COMM_ERROR when the request cannot be started: then nothing is
	/// registered and no callback comes for it.
	ResultCode item_server_script_old(int session_id, const char *script, const message::ParamMap *params,
	                                  void *context, ItemServerCallbackOld callback);
	/// As above, but a reply with code 0 is applied whole
	/// (DataManager::sync_with_response) and nothing is applied otherwise.
	ResultCode item_server_script(int session_id, const char *script, const message::ParamMap *params, void *context,
	                              ItemServerCallback callback);

	/// The implementation, null when it could not be allocated.
	impl::GameManager *implementation() const { return m_impl; }

  private:
	impl::GameManager *m_impl;
};

} // namespace larkspur
