// ConnectionStateListener: what Backend.state and the connection error of
// Backend.get_error read, kept from the hub's state changes.
#include "larkspur_plugin/backend.h"

namespace larkspur {

using namespace larkspur_plugin;

ConnectionStateListener::ConnectionStateListener()
    : state(STATE_INITIALIZED), error(no_error()), ticket_awaited(false) {}

void ConnectionStateListener::on_state_changed(int new_state, int old_state, const char *message, int code) {
	if (old_state == STATE_CONNECTING && new_state == STATE_INITIALIZED && code == RES_TITLE_ID_DISABLED)
		set_error(error, ERR_TITLE_ID_DISABLED, message);

	plugin_foundation::DynamicString line(plugin_state().allocator);
	line.append("State change ").append(state_name(old_state)).append(" -> ").append(state_name(new_state));
	if (message)
		line.append(", details: ").append(message);
	plugin_state().log_info(LOG_SYSTEM_LIBRARY, line.c_str());

	// A ticket obtained while connected is awaited until the login starts or
	// the connection goes; one from an earlier connection is not.
	if (old_state == STATE_CONNECTED && new_state != STATE_CONNECTED)
		ticket_awaited = false;
	state = new_state;
}

const char *ConnectionStateListener::state_name(int hub_state) {
	static const char *const names[] = {"STATE_INITIALIZED",    "STATE_CONNECTING",    "STATE_CONNECTED",
	                                    "STATE_AUTHENTICATING", "STATE_AUTHENTICATED", "STATE_DISCONNECTING"};
	return hub_state >= 0 && hub_state < 6 ? names[hub_state] : "UNKOWN STATE";
}

ErrorInfo ConnectionStateListener::take_error() {
	ErrorInfo taken = error;
	if (error.reason != ERR_OK)
		clear_error(error);
	return taken;
}

} // namespace larkspur
