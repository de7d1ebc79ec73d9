// The hub's implementation: the connection state machine, the login road, the
// managers it owns and the endpoint list that discovery fills. Visible to the
// library and to tests; everyone else goes through larkspur::Hub.
//
// Every request of the hub is a transport request whose context is this
// object; its reply runs inside update. Replies of a connection before the
// latest connect, and heartbeat replies that were already counted as failed,
// are recognised by their request ids and dropped with an info line.
#pragma once

#include "larkspur/endpoint.h"
#include "larkspur/hub.h"
#include "larkspur/rest_transport.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace larkspur {

class LarkspurCustomException;

namespace impl {

/// Seconds of a clock that never jumps back.
typedef int64_t (*HubClock)();
/// The default clock: CLOCK_MONOTONIC in whole seconds.
int64_t monotonic_seconds();

/// Seconds between heartbeats, and the failures that end a connection.
constexpr int64_t HEARTBEAT_INTERVAL = 30;
constexpr int16_t HEARTBEAT_MAX_FAILURES = 3;

class Hub {
  public:
	NotificationListener *notification_listener = nullptr;
	HubListener *state_listener = nullptr;
	AuthenticationListener *authentication_listener = nullptr;
	int32_t state = STATE_INITIALIZED;
	/// The transport's id of the latest connect request; -1 before the first.
	/// After a connect that could not start, one past latest_request_id.
	int64_t connect_request_id = -1;
	/// The transport's id of the latest request the hub started; -1 before.
	int64_t latest_request_id = -1;
	/// Clock seconds; 0: none scheduled.
	int64_t next_heartbeat_time = 0;
	/// Consecutive failed heartbeats; stops at INT16_MAX.
	int16_t heartbeat_failures = 0;
	larkspur::DataManager *data_manager = nullptr; // owned
	larkspur::GameManager *game_manager = nullptr; // owned
	/// Written by endpoint discovery only.
	std::atomic<uint16_t> lookup_done{0};
	std::atomic<uint8_t> records_found{0};
	larkspur::vector<Endpoint> endpoints;
	larkspur::map<larkspur::string, larkspur::string> title_properties;
	int32_t title_number = 0;

	/// Read for every heartbeat decision; tests set their own.
	HubClock clock = monotonic_seconds;
	/// Counts connect calls; the connection the latest heartbeat belongs to.
	uint32_t connection_number = 0;
	/// The heartbeat whose reply is awaited, when heartbeat_unanswered is set
	/// (-1 when it could not be started: it then fails at the next due time).
	int64_t heartbeat_request_id = -1;
	bool heartbeat_unanswered = false;

	Hub() = default;
	/// Destroys the data manager, the game manager, the title properties and
	/// the endpoints; listeners are not touched.
	~Hub();
	Hub(const Hub &) = delete;
	Hub &operator=(const Hub &) = delete;

	// Connection (hub_connection.cpp).
	ResultCode connect(int title, HubListener *listener, int unused);
	ResultCode disconnect();
	void send_heartbeat(int64_t now);
	void on_connect_reply(uint64_t request_id, larkspur::string &body, bool success, int http_status);
	void on_heartbeat_reply(uint64_t request_id, larkspur::string &body, bool success, int http_status);
	void on_disconnect_reply(larkspur::string &body, bool success, int http_status);

	// Login and profiles (hub_login.cpp).
	ResultCode authenticate(int type, AuthenticationListener *listener, va_list args);
	ResultCode request_user_info(const char *first, const char *second);
	ResultCode create_profile(const char *name, const char *profile_template);
	ResultCode select_profile(int32_t profile_id);
	void on_authenticate_reply(larkspur::string &body, bool success, int http_status);
	void on_user_info_reply(larkspur::string &body, bool success, int http_status);
	void on_profiles_reply(larkspur::string &body, bool success, int http_status);
	void on_profile_created_reply(larkspur::string &body, bool success, int http_status);
	void on_select_profile_reply(larkspur::string &body, bool success, int http_status);

	// The pump and the rest (hub.cpp).
	ResultCode update();
	void init_data_manager();
	larkspur::GameManager *init_game_manager(GameManagerListener *listener);
	void set_notification_listener(NotificationListener *listener) { notification_listener = listener; }
	/// Stores the state, then tells the state listener (new, old, message, code).
	void set_state(int32_t new_state, const char *message, int code);
	/// True, after an info line naming the reply, for the reply to a request
	/// sent before the latest connect (the transport's ids only grow): it
	/// belongs to an earlier connection and must not change this one.
	bool from_earlier_connection(uint64_t request_id, const char *what) const;
	/// GET of auth base URL + path + tail; the transport's id, -1 when it
	/// could not be started (no transport, no memory, refused).
	int64_t get(const char *path, const char *tail, RestCallback callback) {
		return send(path, tail, nullptr, callback);
	}
	/// POST of the message as JSON to auth base URL + path; as get, and -1 too
	/// when the message cannot be written.
	int64_t post(const char *path, const message::Base &body, RestCallback callback) {
		return send(path, "", &body, callback);
	}

	/// Runs on a thread of its own and ends it; appends what DNS finds.
	void discover_endpoints();

  private:
	/// A heartbeat falls due: connected, one scheduled, its time reached.
	bool heartbeat_due(int64_t now) const;
	/// The transport's update, then (game_manager_too) the game manager's,
	/// under the guard: a reply that cannot be read resets the hub.
	void pump(bool game_manager_too);
	/// The guard's catch: logs the reader's text and starts the hub over.
	void reset_after(const LarkspurCustomException &e);
	/// The one way to the auth service: a GET, or a POST of the body.
	int64_t send(const char *path, const char *tail, const message::Base *body, RestCallback callback);
	void heartbeat_failed(int64_t now);
	// Each starts the hub over with its state message; all but connect_failed
	// log a warning first.
	void connect_failed();
	void authentication_failed();
	void request_profiles();
	void profiles_failed(int http_status);
	void profile_creation_failed(int http_status);
	void profile_selection_failed();
};

/// The RestCallback of a hub request: the reply reaches its handler unless it
/// belongs to an earlier connection (named by what in the info line).
template <void (Hub::*handle)(larkspur::string &, bool, int), const char *what>
void forward_reply(void *context, uint64_t request_id, larkspur::string &body, bool success, int http_status,
                   const char *) {
	Hub *hub = static_cast<Hub *>(context);
	if (!hub->from_earlier_connection(request_id, what))
		(hub->*handle)(body, success, http_status);
}

/// Connect and login tokens go into a header: one holding a control character
/// other than tab is refused.
bool is_header_safe(const larkspur::string &token);

} // namespace impl
} // namespace larkspur
