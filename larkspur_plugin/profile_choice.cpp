// The hub's login steps as the backend object answers them: user info for a
// new player, then the profile choice (select the one profile, ask once for
// one to be made when there is none, an error otherwise).
#include <stdio.h>

#include "larkspur_plugin/backend.h"

namespace larkspur {

using namespace larkspur_plugin;

namespace {

// The Name and Template of a profile made for a new player.
const char *const PROFILE_TEMPLATE = "starting_equipment";

void log_info_with(const char *prefix, const char *text) {
	plugin_foundation::DynamicString line(plugin_state().allocator, prefix);
	line.append(text);
	plugin_state().log_info(LOG_SYSTEM_PLUGIN, line.c_str());
}

} // namespace

void Backend::on_list_profiles(const larkspur::vector<Profile> &profiles) {
	plugin_foundation::DynamicString line(plugin_state().allocator, "on_list_profiles ");
	line.append_uint(uint32_t(profiles.size()));
	plugin_state().log_info(LOG_SYSTEM_PLUGIN, line.c_str());

	// Only a profile to be made needs the text: a selection goes on without
	// it, so only the creation records why it is missing.
	plugin_foundation::DynamicString steam_id(plugin_state().allocator);
	const char *steam_id_failure = make_steam_id_text(steam_id);
	if (!steam_id_failure)
		log_info_with("Backend ID: ", steam_id.c_str());

	if (profiles.empty() && profile_creation_budget > 0) {
		// Without Steam (or without the text) the new profile has no name, and
		// nothing is asked for.
		if (steam_id_failure) {
			set_error(error, ERR_AUTH, steam_id_failure);
			return;
		}
		--profile_creation_budget;
		log_info_with("sid, ", steam_id.c_str());
		if (m_hub)
			m_hub->create_profile(steam_id.c_str(), PROFILE_TEMPLATE);
		profile_created = true;
	} else if (profiles.size() == 1) {
		plugin_state().log_info(LOG_SYSTEM_PLUGIN, "Selecting default profile 0");
		if (m_hub)
			m_hub->select_profile(profiles[0].ProfileId);
	} else {
		set_error(error, ERR_UNKNOWN, "Failed loading profiles");
	}
}

void Backend::on_user_info_needed() {
	plugin_state().log_info(LOG_SYSTEM_PLUGIN, "on_user_info_needed");
	plugin_foundation::DynamicString steam_id(plugin_state().allocator);
	if (!steam_id_string(steam_id))
		return;
	const char *text = steam_id.c_str();
	if (m_hub)
		m_hub->request_user_info(text, text);
}

void Backend::on_authenticated() { plugin_state().log_info(LOG_SYSTEM_PLUGIN, "on_authenticated"); }

void Backend::on_authentication_failed(int, const char *message) {
	plugin_state().log_info(LOG_SYSTEM_PLUGIN, "on_authentication_failed");
	// Formatted on the stack: the details come out whole even without memory.
	char details[ERROR_DETAILS_BYTES];
	snprintf(details, sizeof details, "on_authentication_failed: %s", message ? message : "");
	set_error(error, ERR_AUTH, details);
}

} // namespace larkspur
