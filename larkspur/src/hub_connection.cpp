// The hub's connection to the auth service: connect, the heartbeat that keeps
// the connection alive (three consecutive failures end it, a 403 at once),
// and disconnect. Replies run inside the hub's update.
//
// A server that accepts a heartbeat and never answers would otherwise leave
// the hub connected for ever, so a heartbeat still unanswered when the next
// falls due counts as failed. Replies of a connection before the latest
// connect, and of heartbeats already counted, are dropped.
#include "larkspur/message/connection.h"
#include "larkspur/src/hub_impl.h"
#include "larkspur/src/log.h"

#include <cinttypes>
#include <cstdio>

namespace larkspur {
namespace impl {
namespace {

void connect_reply_function(void *context, uint64_t request_id, larkspur::string &body, bool success, int http_status,
                            const char *) {
	static_cast<Hub *>(context)->on_connect_reply(request_id, body, success, http_status);
}

void heartbeat_reply_function(void *context, uint64_t request_id, larkspur::string &body, bool success, int http_status,
                              const char *) {
	static_cast<Hub *>(context)->on_heartbeat_reply(request_id, body, success, http_status);
}

constexpr char DISCONNECT[] = "disconnect";
const RestCallback disconnect_reply_function = forward_reply<&Hub::on_disconnect_reply, DISCONNECT>;

} // namespace

ResultCode Hub::connect(int title, HubListener *listener, int) {
	if (state != STATE_INITIALIZED)
		return RES_INVALID_STATE;
	state_listener = listener;
	++connection_number;
	// Whatever the previous connection still has in flight is not ours now.
	heartbeat_unanswered = false;
	heartbeat_request_id = -1;
	set_state(STATE_CONNECTING, nullptr, 0);
	title_number = title;

	char tail[32];
	snprintf(tail, sizeof tail, "%d/%d", title, 1);
	const int64_t id = get("/connect/", tail, connect_reply_function);
	if (id < 0) {
		// Nothing of this attempt is in flight, but what the hub sent before it
		// belongs to a connection that is over: a -1 here would let it all in.
		connect_request_id = latest_request_id + 1;
		connect_failed();
		return RES_COMM_ERROR;
	}
	connect_request_id = id;
	return RES_OK;
}

void Hub::connect_failed() { set_state(STATE_INITIALIZED, "Invalid connection request", 0); }

void Hub::on_connect_reply(uint64_t request_id, larkspur::string &body, bool success, int http_status) {
	const int64_t id = static_cast<int64_t>(request_id);
	if (id != connect_request_id) {
		LK_LOG_INFO("Ignoring connect reply %" PRId64 " of an earlier connection", id);
		return;
	}
	if (!success || http_status != 200) {
		LK_LOG_WARNING("Error performing connection request %" PRId64 "(%" PRId64 ") - %d", id, connect_request_id,
		               http_status);
		connect_failed();
		return;
	}
	if (state != STATE_CONNECTING) {
		LK_LOG_ERROR("Received connect reply but Hub is not in STATE_CONNECTING");
		return;
	}
	message::ConnectResponse response;
	response.parse_message(body.c_str());
	if (response.code != 0) {
		LK_LOG_WARNING("Backend connection failed with message: %s", response.text.c_str());
		set_state(STATE_INITIALIZED, response.text.c_str(), response.code);
		return;
	}
	if (!is_header_safe(response.Token)) {
		LK_LOG_WARNING("Error performing connection request %" PRId64 "(%" PRId64 ") - %d", id, connect_request_id,
		               http_status);
		connect_failed();
		return;
	}
	if (IRestTransport *transport = get_transport())
		transport->set_header("x-lk-connection-token", response.Token.c_str());
	title_properties.swap(response.Params);
	heartbeat_failures = 0;
	next_heartbeat_time = clock() + HEARTBEAT_INTERVAL;
	set_state(STATE_CONNECTED, nullptr, 0);
}

void Hub::send_heartbeat(int64_t now) {
	const bool retry = heartbeat_unanswered;
	if (heartbeat_unanswered) {
		heartbeat_unanswered = false;
		heartbeat_request_id = -1;
		heartbeat_failed(now);
		if (state < STATE_CONNECTED)
			return;
	}
	// One that cannot be started stays unanswered and fails at the next due
	// time, as a lost one does.
	heartbeat_request_id = get("/heartbeat", "", heartbeat_reply_function);
	heartbeat_unanswered = true;
	// After a failure the retry rule has set the next time already.
	if (!retry)
		next_heartbeat_time = now + HEARTBEAT_INTERVAL;
}

void Hub::heartbeat_failed(int64_t now) {
	if (heartbeat_failures < INT16_MAX)
		++heartbeat_failures;
	if (heartbeat_failures < HEARTBEAT_MAX_FAILURES) {
		next_heartbeat_time = now + HEARTBEAT_INTERVAL / heartbeat_failures;
		LK_LOG_WARNING("Error performing ping, %d retries left", HEARTBEAT_MAX_FAILURES - heartbeat_failures);
	} else {
		LK_LOG_ERROR("Failed pinging backend after %d retries", static_cast<int>(heartbeat_failures));
		set_state(STATE_INITIALIZED, "Lost connection to backend", 0);
	}
}

void Hub::on_heartbeat_reply(uint64_t request_id, larkspur::string &body, bool success, int http_status) {
	const int64_t id = static_cast<int64_t>(request_id);
	if (!heartbeat_unanswered || id != heartbeat_request_id) {
		LK_LOG_INFO("Ignoring heartbeat reply %" PRId64 ": not the heartbeat awaited on connection %u", id,
		            connection_number);
		return;
	}
	heartbeat_unanswered = false;
	heartbeat_request_id = -1;
	if (http_status == 403) {
		set_state(STATE_INITIALIZED, "Lost authorization", HUB_CODE_LOST_AUTHORIZATION);
		return;
	}
	if (!success || http_status != 200) {
		heartbeat_failed(clock());
		return;
	}
	message::HeartbeatResponse response;
	response.parse_message(body.c_str());
	if (notification_listener)
		for (const message::Notification &n : response.notifications)
			notification_listener->on_notification(n.id, n.text.c_str());
	heartbeat_failures = 0;
	next_heartbeat_time = clock() + HEARTBEAT_INTERVAL;
}

ResultCode Hub::disconnect() {
	if (state < STATE_CONNECTED)
		return RES_INVALID_STATE;
	return get("/disconnect", "", disconnect_reply_function) < 0 ? RES_COMM_ERROR : RES_OK;
}

void Hub::on_disconnect_reply(larkspur::string &, bool, int) { set_state(STATE_INITIALIZED, nullptr, 0); }

} // namespace impl
} // namespace larkspur
