// The Steam login: a session ticket from Steam, and its response handed to
// the hub's login. The Steam id text names a new player's profile and user
// info.
#include "larkspur_plugin/backend.h"

namespace larkspur {

using namespace larkspur_plugin;

int Backend::request_steam_ticket() {
	ISteamUser *user = SteamUser();
	if (!user) {
		plugin_state().log_warning(LOG_SYSTEM_PLUGIN, "Steam not initialized");
		return 1;
	}
	// A ticket still held is not given back: Steam keeps both.
	ticket_handle = user->GetAuthSessionTicket(ticket, int(sizeof ticket), &ticket_length);
	if (ticket_handle == k_HAuthTicketInvalid) {
		plugin_state().log_warning(LOG_SYSTEM_PLUGIN, "Error fetching steam ticket");
		return 1;
	}
	connection_listener.ticket_awaited = true;
	return 0;
}

void Backend::on_auth_session_ticket_response(GetAuthSessionTicketResponse_t *response) {
	if (!response || response->m_hAuthTicket != ticket_handle)
		return;
	if (response->m_hAuthTicket == k_HAuthTicketInvalid) {
		set_error(error, ERR_AUTH,
		          "GetAuthSessionTicketResponse_t error (response->m_hAuthTicket != k_HAuthTicketInvalid)");
		return;
	}
	if (response->m_eResult != k_EResultOK) {
		plugin_foundation::DynamicString details(plugin_state().allocator,
		                                         "GetAuthSessionTicketResponse_t error (response->m_eResult != "
		                                         "k_EResultOK) ");
		details.append_int(response->m_eResult);
		set_error(error, ERR_AUTH, details.c_str());
		return;
	}
	// Steam writes the length; a length beyond the buffer is not believed.
	uint32_t length = ticket_length < STEAM_TICKET_BYTES ? ticket_length : STEAM_TICKET_BYTES;
	ResultCode result =
	    m_hub ? m_hub->authenticate(AUTH_TYPE_STEAM, this, static_cast<const unsigned char *>(ticket), length)
	          : RES_INVALID_STATE;
	if (result != RES_OK) {
		plugin_foundation::DynamicString details(plugin_state().allocator, "Steam auth, error code: ");
		details.append_int(result);
		set_error(error, ERR_AUTH, details.c_str());
	}
}

bool Backend::steam_id_string(plugin_foundation::DynamicString &out) {
	ISteamUser *user = SteamUser();
	if (!user) {
		set_error(error, ERR_AUTH, "Steam not initialized");
		return false;
	}
	out = "steam id";
	out.append_hex64(user->GetSteamID());
	return true;
}

} // namespace larkspur
