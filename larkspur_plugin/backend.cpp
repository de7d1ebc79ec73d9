// larkspur::Backend's life cycle and connection: construction with the hub,
// shutdown, the pump, the connection state scripts see and the error
// hand-out.
#include "larkspur_plugin/backend.h"

#include <string.h>

namespace larkspur {

using namespace larkspur_plugin;

// A failed Hub::create does not fail the construction: m_hub just stays null, so whoever makes the
// object must check hub() before using it.
Backend::Backend(int32_t title, int environment, engine::EngineAllocatorApi *allocator_api, const char *backend_name)
    : allocator(allocator_api), title_number(title), entities_loaded(false), error(no_error()), profile_created(false),
      profile_creation_budget(1), commits(plugin_state().allocator),
      ticket_callback(this, &Backend::on_auth_session_ticket_response), ticket_length(0), ticket_handle(0),
      shut_down(false), name(plugin_state().allocator), m_hub(nullptr) {
	memset(ticket, 0, sizeof ticket);
	SteamAPI_RegisterCallback(&ticket_callback, GetAuthSessionTicketResponse_t::k_iCallback);
	if (backend_name && *backend_name)
		name = backend_name;
	// The hub is given the addresses of two members, allocator and log_sink, so it has to be
	// destroyed while this object is still whole; shutdown does that, at the latest from the
	// destructor.
	m_hub = Hub::create(environment, &allocator, &log_sink);
	if (m_hub)
		m_hub->init_data_manager();
}

Backend::~Backend() {
	if (!shut_down)
		shutdown();
	if (ticket_callback.registered)
		SteamAPI_UnregisterCallback(&ticket_callback);
	// commits, name and the allocator go with the members, the allocator
	// (and with it the library's engine allocator) last.
}

void Backend::shutdown() {
	// Ticket and hub are each cleared once released, so a repeated call finds neither and only
	// sets the flag again.
	if (ticket_handle != k_HAuthTicketInvalid) {
		if (ISteamUser *user = SteamUser())
			user->CancelAuthTicket(ticket_handle);
		ticket_handle = k_HAuthTicketInvalid;
	}
	if (m_hub) {
		// The result is not looked at: the hub is destroyed next even when it refuses the
		// disconnect because it is not connected.
		m_hub->disconnect();
		Hub::destroy(m_hub);
	}
	m_hub = nullptr;
	shut_down = true;
}

ResultCode Backend::connect() {
	return m_hub ? m_hub->connect(title_number, &connection_listener, 0) : RES_INVALID_STATE;
}

ResultCode Backend::disconnect() { return m_hub ? m_hub->disconnect() : RES_INVALID_STATE; }

ConnectionState Backend::state() const {
	// This reads the listener's record, not the hub, so it still answers after shutdown, with the
	// last state reported.
	switch (connection_listener.state) {
	case STATE_INITIALIZED:
		return CONNECTION_INITIALIZED;
	case STATE_CONNECTING:
		return CONNECTION_CONNECTING;
	case STATE_CONNECTED:
		// Only a held ticket can still be answered.
		return connection_listener.ticket_awaited && ticket_handle != k_HAuthTicketInvalid
		           ? CONNECTION_WAITING_AUTH_TICKET
		           : CONNECTION_CONNECTED;
	case STATE_AUTHENTICATING:
		return CONNECTION_AUTHENTICATING;
	case STATE_AUTHENTICATED:
		return entities_loaded ? CONNECTION_ENTITIES_LOADED : CONNECTION_AUTHENTICATED;
	case STATE_DISCONNECTING:
		return CONNECTION_DISCONNECTING;
	default:
		return CONNECTION_ERROR;
	}
}

ErrorInfo Backend::get_error() {
	// Taking an error clears it, and one call empties only one source: with a connection error and
	// an own error both recorded, the first call returns the connection error and the second the
	// own one.
	ErrorInfo connection_error = connection_listener.take_error();
	if (connection_error.reason != ERR_OK)
		return connection_error;
	return take_error(error);
}

bool Backend::new_profile_created() {
	bool created = profile_created;
	profile_created = false;
	return created;
}

void Backend::on_data_event(int, int, int, const char *message) {
	plugin_foundation::DynamicString line(plugin_state().allocator, "on_data_event: ");
	line.append(message);
	plugin_state().log_error(LOG_SYSTEM_PLUGIN, line.c_str());
}

DataManager *Backend::data_manager() { return m_hub ? m_hub->data_manager() : nullptr; }

} // namespace larkspur
