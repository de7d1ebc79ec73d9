// The connection hub: the client library's entry object. Creating a hub sets
// the library up for an environment; the hub connects to the backend's auth
// service, keeps the connection alive with heartbeats, logs the player in,
// lists, creates and selects profiles, owns the data manager and the game
// manager, and its update is the library's only pump: every reply of the
// library runs inside it, on the caller's thread.
//
// Not thread-safe. Listeners are kept, never owned, and are called from
// connect, authenticate and update; they may call the hub from within a call.
#pragma once

#include "larkspur/larkspur.h"
#include "larkspur/model.h"

#include <cstdint>

namespace larkspur {

class GameManager;
class GameManagerListener;
namespace impl {
class Hub;
}

enum HubState {
	STATE_INITIALIZED = 0,    // not connected: after create and after every failure
	STATE_CONNECTING = 1,     // connect request in flight
	STATE_CONNECTED = 2,      // connection token held, heartbeats running
	STATE_AUTHENTICATING = 3, // login in flight
	STATE_AUTHENTICATED = 4,  // a profile is selected
	STATE_DISCONNECTING = 5,  // named, never entered
};

enum AuthenticationType {
	AUTH_TYPE_STEAM = 1, // further arguments: const unsigned char *ticket, uint32_t length
	AUTH_TYPE_XBOX = 3,  // const unsigned char *token, uint32_t length
	AUTH_TYPE_PSN = 4,   // const char *code
};

/// The code of a state change after an HTTP 403 heartbeat reply; not a
/// ResultCode.
constexpr int HUB_CODE_LOST_AUTHORIZATION = 18;

// Told every state change of the hub, after the new state is stored. The
// message (may be null) is valid during the call only; the code is 0 for the
// hub's own failures, the server's Result Code after a refused connect, 18
// after a 403 heartbeat.
class HubListener {
  public:
	virtual void on_state_changed(int new_state, int old_state, const char *message, int code) = 0;

  protected:
	~HubListener() = default;
};

// Heartbeat notifications; the text is valid during the call only.
class NotificationListener {
  public:
	virtual void on_notification(int id, const char *text) = 0;

  protected:
	~NotificationListener() = default;
};

// The steps of a login, answered by calling the hub again. The list and the
// message belong to the reply being handled and are valid during the call only.
class AuthenticationListener {
  public:
	/// A profiles or profile-created reply arrived; select one or create one.
	virtual void on_list_profiles(const larkspur::vector<Profile> &profiles) = 0;
	/// The login was accepted for a new player: send request_user_info.
	virtual void on_user_info_needed() = 0;
	/// A profile is selected and the hub is STATE_AUTHENTICATED.
	virtual void on_authenticated() = 0;
	/// The login, the user info, the profile list or the selection was refused.
	virtual void on_authentication_failed(int code, const char *message) = 0;

  protected:
	~AuthenticationListener() = default;
};

class Hub {
  public:
	/// Sets the library up (a set-up already in force stays) and makes a hub in
	/// STATE_INITIALIZED. Nothing is owned: allocator and logger (may be null)
	/// must outlive the hub. Null when the hub cannot be allocated; the set-up
	/// this call made is then undone.
	static Hub *create(int environment, Allocator *allocator, Logger *logger);
	/// Destroys the managers, the hub and the library set-up; requests in
	/// flight are dropped without their callbacks. Sends nothing, tells no
	/// listener. Null does nothing.
	static void destroy(Hub *hub);

	/// Starts a connection for the title; the listener is kept and told
	/// (1, 0, null, 0). RES_INVALID_STATE outside STATE_INITIALIZED (nothing
	/// kept); RES_COMM_ERROR when the request cannot start (the hub is back in
	/// STATE_INITIALIZED). The third argument is ignored.
	ResultCode connect(int title_number, HubListener *listener, int unused);
	/// Asks the server to end the connection; the state changes at the reply.
	/// RES_INVALID_STATE below STATE_CONNECTED; RES_COMM_ERROR when the request
	/// cannot start (nothing changes).
	ResultCode disconnect();
	/// The pump: sends a heartbeat when due and runs every finished reply. A
	/// reply that is not valid JSON resets the hub to STATE_INITIALIZED. RES_OK.
	ResultCode update();

	/// Logs in from STATE_CONNECTED with a credential of the type (see
	/// AuthenticationType for the further arguments); the listener is kept.
	/// RES_INVALID_STATE in any other state; RES_COMM_ERROR when the request
	/// cannot start (the hub is back in STATE_INITIALIZED).
	ResultCode authenticate(int type, AuthenticationListener *listener, ...);
	/// Sends the new player's user info (first: Email, second: Login; null
	/// reads as empty). Works in any state. RES_COMM_ERROR when it cannot start
	/// (the hub is then in STATE_INITIALIZED), else RES_OK.
	ResultCode request_user_info(const char *first, const char *second);
	/// Asks for a new profile built from the template. Any state; RES_COMM_ERROR
	/// as above, else RES_OK.
	ResultCode create_profile(const char *name, const char *profile_template);
	/// Selects a listed profile; its reply copies it into the data manager.
	/// Any state; RES_COMM_ERROR as above, else RES_OK.
	ResultCode select_profile(int32_t profile_id);

	/// Owned by the hub; null until init_data_manager.
	DataManager *data_manager();
	/// Owned by the hub; null until init_game_manager.
	GameManager *game_manager();
	/// Creates the data manager once (it becomes the library's current one);
	/// on an allocation failure keeps none, and a later call tries again.
	void init_data_manager();
	/// Creates the game manager once (the listener is not kept) and returns
	/// it; null on an allocation failure, and a later call tries again.
	GameManager *init_game_manager(GameManagerListener *listener);
	/// Does nothing.
	void set_log_level(int level);
	/// The properties of the title from the last successful connect; lives as
	/// long as the hub.
	const larkspur::map<larkspur::string, larkspur::string> &get_title_properties();
	/// Requests in flight on the transport; 0 without one.
	int active_requests();

	/// The implementation (never null on a hub from create).
	impl::Hub *implementation() const { return m_impl; }

  private:
	explicit Hub(impl::Hub *implementation) : m_impl(implementation) {}
	~Hub() = default;
	Hub(const Hub &) = delete;
	Hub &operator=(const Hub &) = delete;

	impl::Hub *m_impl;
};

} // namespace larkspur
