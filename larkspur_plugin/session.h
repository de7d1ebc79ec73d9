// Session: the backend plug-in's client of game sessions and item-server
// scripts, one per backend object, made on that backend's hub (whose game
// manager it wraps) and destroyed before the hub. The game-session calls
// pass the game manager's result codes on; the two item-script calls keep
// the latest outcome of each variant in a result slot of its own until a
// script polls it once.
//
// The Session object comes from the plug-in allocator; its slots' lists, maps
// and texts from the client library's allocator, so it lives only while the
// library is set up; copying them passes on the library's std::bad_alloc.
// Everything runs on the Lua thread; results arrive inside Backend::update.
#pragma once

#include <stdint.h>

#include "larkspur/game_manager.h"
#include "larkspur/hub.h"
#include "larkspur/message/data.h"
#include "larkspur/model.h"
#include "larkspur_plugin/error_info.h"

namespace larkspur_plugin {

/// The number Session::get_state hands to Lua; 1 is never used.
enum SessionState {
	SESSION_NONE = 0,
	SESSION_ACTIVE = 2,
	SESSION_END_OF_ROUND = 3,
	SESSION_ERROR = 4,
};

/// One item-script variant's latest outcome: a success waits in ready with its
/// created entities and returned parameters, a failure in error (reason
/// ERR_UNKNOWN).
struct ItemServerResult {
	bool ready;
	larkspur::vector<larkspur::Entity> items;
	larkspur::message::ParamMap params;
	ErrorInfo error;
};

class Session : public larkspur::GameManagerListener {
  public:
	/// Takes the hub's game manager (creating it on first use); the hub keeps
	/// owning it. A null hub, or one that cannot make a game manager, leaves
	/// the Session without one: its calls then answer RES_UNKNOWN_ERR.
	explicit Session(larkspur::Hub *hub);
	/// Releases both slots through the library allocator; the game manager is
	/// the hub's.
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	/// The game manager's start with an empty name; its result code.
	int start();
	/// Keeps session_id whatever the outcome, then the game manager's join.
	int join(int session_id);
	/// The game manager's set_state with STATE_EOR.
	int end_of_round();
	int stop();
	/// The game manager's session poll interval.
	void set_heartbeat_interval(int seconds);
	int get_state() const { return state; }
	int get_session_id() const { return session_id; }
	/// A copy of the recorded error; a real one is cleared by taking it.
	ErrorInfo get_error();

	/// Runs the named script with the parameters (may be null: none) through
	/// the game manager; the outcome waits in the script slot. A result not yet
	/// polled is dropped; an error not yet polled stays. The game manager's
	/// result (RES_OK: the request goes out on the next update); a run that
	/// cannot start leaves the slot as it was.
	int item_server_script(const char *script, const larkspur::message::ParamMap *params);
	/// The same on the old script slot.
	int item_server_script_old(const char *script, const larkspur::message::ParamMap *params);
	/// Hands out the script slot once: an error into error_out, else a result
	/// into items_out and params_out (replacing their contents). False, with
	/// nothing written, when nothing waits.
	bool poll_item_server(larkspur::vector<larkspur::Entity> *items_out, larkspur::message::ParamMap *params_out,
	                      ErrorInfo *error_out);
	bool poll_item_server_old(larkspur::vector<larkspur::Entity> *items_out, larkspur::message::ParamMap *params_out,
	                          ErrorInfo *error_out);

	/// Back to no session (logged at info level); the slots stay.
	void reset();
	/// Logs "Session Error<reason>: <details>" at error level and records it.
	void set_error(int reason, const char *details);

	/// The replies of the two variants (the game manager's callbacks forward
	/// here): code 0 keeps the result and clears a waiting error, any other
	/// code records ERR_UNKNOWN "ItemServer failed creating loot [<code>]" and
	/// ": <message>" when there is one.
	void on_item_server_result(const larkspur::vector<larkspur::Entity> &created,
	                           const larkspur::vector<larkspur::Attribute> &attributes,
	                           const larkspur::vector<larkspur::Attribute> &created_profile_attributes,
	                           const larkspur::message::ParamMap &params, int code, const char *message);
	void on_item_server_result_old(const larkspur::vector<larkspur::Entity> &created,
	                               const larkspur::message::ParamMap &params, int code, const char *message);
	/// Clears the slot's error and ready flag (items and params stay).
	void clear_item_server_result();
	void clear_item_server_result_old();
	/// SESSION_ERROR and ERR_SESSION_GENERIC with the message.
	void on_game_session_error(int first, int second, const char *message);

	// GameManagerListener: the game manager never calls these.
	void on_game_session_updated(int session_id, int game_session_state, int error, const char *message) override;
	void on_game_session_joined(int word1, int word2, int code, int word4, const char *message) override;
	void on_game_session_left(int word1, int code, const char *message) override;

	int32_t session_id;
	larkspur::GameManager *game_manager;
	int32_t state;
	ErrorInfo error;
	ItemServerResult script_result;
	ItemServerResult old_script_result;
};

} // namespace larkspur_plugin
