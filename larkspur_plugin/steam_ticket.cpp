// The Steam login: a session ticket from Steam, and its response handed to
// the hub's login. The Steam id text names a new player's profile and user
// info.
#include "larkspur_plugin/backend.h"

namespace larkspur {

using namespace larkspur_plugin;

namespace {

// "steam id" and 16 hexadecimal digits.
const uint32_t STEAM_ID_TEXT_LENGTH = 8 + 16;

} // namespace

int Backend::request_steam_ticket() {
	ISteamUser *user = SteamUser();
	if (!user) {
		plugin_state().log_warning(LOG_SYSTEM_PLUGIN, "Steam not initialized");
		return 1;
	}
	// A ticket still held is not given back: Steam keeps both.
	ticket_handle = user->GetAuthSessionTicket(ticket, int(sizeof ticket), &ticket_length);
	if (ticket_handle == k_HAuthTicketInvalid) {
		// The handle of a ticket asked for before is gone with it: its response
		// is no longer taken, so nothing is awaited any more.
		connection_listener.ticket_awaited = false;
		plugin_state().log_warning(LOG_SYSTEM_PLUGIN, "Error fetching steam ticket");
		return 1;
	}
	connection_listener.ticket_awaited = true;
	return 0;
}

void Backend::on_auth_session_ticket_response(GetAuthSessionTicketResponse_t *response) {
	if (!response || response->m_hAuthTicket != ticket_handle)
		return;
	// A response the hub is not connected to take ends the wait: the
	// connection that comes later awaits no ticket.
	if (!connection_listener.is_connected())
		connection_listener.ticket_awaited = false;
	if (response->m_hAuthTicket == k_HAuthTicketInvalid) {
		set_error(error, ERR_AUTH,
		          "GetAuthSessionTicketResponse_t error (response->m_hAuthTicket != k_HAuthTicketInvalid)");
		return;
	}
	if (response->m_eResult != k_EResultOK) {
		set_error_code(error, ERR_AUTH, "GetAuthSessionTicketResponse_t error (response->m_eResult != k_EResultOK) ",
		               response->m_eResult);
		return;
	}
	// Steam writes the length; a length beyond the buffer is not believed.
	uint32_t length = ticket_length < STEAM_TICKET_BYTES ? ticket_length : STEAM_TICKET_BYTES;
	ResultCode result =
	    m_hub ? m_hub->authenticate(AUTH_TYPE_STEAM, this, static_cast<const unsigned char *>(ticket), length)
	          : RES_INVALID_STATE;
	if (result != RES_OK)
		set_error_code(error, ERR_AUTH, "Steam auth, error code: ", result);
}

bool Backend::steam_id_string(plugin_foundation::DynamicString &out) {
	const char *failure = make_steam_id_text(out);
	if (failure)
		set_error(error, ERR_AUTH, failure);
	return !failure;
}

const char *Backend::make_steam_id_text(plugin_foundation::DynamicString &out) {
	ISteamUser *user = SteamUser();
	if (!user)
		return "Steam not initialized";
	out = "steam id";
	out.append_hex64(user->GetSteamID());
	// A text the plug-in allocator had no room for would name a profile or a
	// user with nothing.
	if (out.size() != STEAM_ID_TEXT_LENGTH || *out.c_str() == '\0') {
		out.clear();
		return "No memory for the Steam id";
	}
	return nullptr;
}

} // namespace larkspur
