// The hub's login road on the connection state machine: a platform
// credential, the new player's user info, the profile list, a profile made
// from a template, and the selection that copies the profile into the data
// manager and makes the hub STATE_AUTHENTICATED. Each step is reported to the
// authentication listener, which answers by calling the hub again; replies run
// inside the hub's update. A reply to a request sent before the latest connect
// is dropped: a late failure of a lost connection must not end the next one.
#include "larkspur/data_manager.h"
#include "larkspur/message/login.h"
#include "larkspur/src/game_manager_impl.h"
#include "larkspur/src/hub_impl.h"
#include "larkspur/src/log.h"

#include <cstdio>
#include <new>

namespace larkspur {
namespace impl {
namespace {

constexpr char AUTHENTICATION[] = "authentication";
constexpr char USER_INFO[] = "user info";
constexpr char PROFILES[] = "profiles";
constexpr char PROFILE_CREATION[] = "profile creation";
constexpr char PROFILE_SELECTION[] = "profile selection";

const RestCallback authenticate_reply_function = forward_reply<&Hub::on_authenticate_reply, AUTHENTICATION>;
const RestCallback user_info_reply_function = forward_reply<&Hub::on_user_info_reply, USER_INFO>;
const RestCallback profiles_reply_function = forward_reply<&Hub::on_profiles_reply, PROFILES>;
const RestCallback profile_created_reply_function = forward_reply<&Hub::on_profile_created_reply, PROFILE_CREATION>;
const RestCallback select_profile_reply_function = forward_reply<&Hub::on_select_profile_reply, PROFILE_SELECTION>;

/// Two upper-case digits per byte, high digit first; null bytes append nothing.
void append_hex(larkspur::string &out, const unsigned char *bytes, uint32_t length) {
	static const char HEX[] = "0123456789ABCDEF";
	if (!bytes)
		return;
	out.reserve(out.size() + 2 * static_cast<size_t>(length));
	for (uint32_t i = 0; i < length; ++i) {
		out += HEX[bytes[i] >> 4];
		out += HEX[bytes[i] & 15];
	}
}

const char *text_or_empty(const char *text) { return text ? text : ""; }

} // namespace

void Hub::authentication_failed() {
	LK_LOG_WARNING("Error performing authentication request");
	set_state(STATE_INITIALIZED, "Invalid connection request", 0);
}

ResultCode Hub::authenticate(int type, AuthenticationListener *listener, va_list args) {
	if (state != STATE_CONNECTED)
		return RES_INVALID_STATE;
	authentication_listener = listener;
	set_state(STATE_AUTHENTICATING, nullptr, 0);

	int64_t id = -1;
	try {
		larkspur::string tail;
		const char *path = nullptr;
		if (type == AUTH_TYPE_STEAM || type == AUTH_TYPE_XBOX) {
			const unsigned char *bytes = va_arg(args, const unsigned char *);
			const uint32_t length = va_arg(args, uint32_t);
			path = type == AUTH_TYPE_STEAM ? "/authenticate/steam/" : "/authenticate/xbox/jwt";
			append_hex(tail, bytes, length);
		} else if (type == AUTH_TYPE_PSN) {
			// The code is the platform's, not ours: escaped so that it stays one
			// path segment.
			path = "/authenticate/psn/";
			tail = encode_path_segment(va_arg(args, const char *));
		} else {
			return RES_OK;
		}
		id = get(path, tail.c_str(), authenticate_reply_function);
	} catch (const std::bad_alloc &) {
		id = -1;
	}
	if (id < 0) {
		authentication_failed();
		return RES_COMM_ERROR;
	}
	return RES_OK;
}

void Hub::on_authenticate_reply(larkspur::string &body, bool success, int http_status) {
	if (!success || http_status != 200) {
		authentication_failed();
		return;
	}
	if (state != STATE_AUTHENTICATING) {
		LK_LOG_ERROR("Received authentication reply but Hub is not in STATE_AUTHENTICATING");
		return;
	}
	message::AuthenticateResponse response;
	response.parse_message(body.c_str());
	if (response.code != 0) {
		LK_LOG_WARNING("Error logging in: %s", response.text.c_str());
		if (authentication_listener)
			authentication_listener->on_authentication_failed(RES_INVALID_USER, response.text.c_str());
		return;
	}
	if (!is_header_safe(response.Token)) {
		authentication_failed();
		return;
	}
	if (IRestTransport *transport = get_transport())
		transport->set_header("x-lk-auth-token", response.Token.c_str());
	if (response.UserId == 0) {
		if (authentication_listener)
			authentication_listener->on_user_info_needed();
	} else {
		request_profiles();
	}
}

ResultCode Hub::request_user_info(const char *first, const char *second) {
	int64_t id = -1;
	try {
		message::UserInfoRequest request;
		request.Login = text_or_empty(second);
		request.Email = text_or_empty(first);
		id = post("/authenticate/user/info", request, user_info_reply_function);
	} catch (const std::bad_alloc &) {
		id = -1;
	}
	if (id < 0) {
		// As a failed transfer of it ends, and as visibly: its empty reply is
		// read, which the guard reports before the hub starts over.
		larkspur::string nothing;
		try {
			on_user_info_reply(nothing, false, 0);
		} catch (const LarkspurCustomException &e) {
			reset_after(e);
		}
		return RES_COMM_ERROR;
	}
	return RES_OK;
}

void Hub::on_user_info_reply(larkspur::string &body, bool, int) {
	message::UserinfoResponse response;
	response.parse_message(body.c_str());
	if (response.code == 0) {
		request_profiles();
		return;
	}
	if (authentication_listener)
		authentication_listener->on_authentication_failed(response.code, response.text.c_str());
	set_state(STATE_INITIALIZED, nullptr, 0);
}

void Hub::request_profiles() {
	if (get("/profiles", "", profiles_reply_function) < 0)
		profiles_failed(0);
}

void Hub::profiles_failed(int http_status) {
	LK_LOG_WARNING("Error fetching user profiles (%d)", http_status);
	set_state(STATE_INITIALIZED, "Invalid request", 0);
}

void Hub::on_profiles_reply(larkspur::string &body, bool success, int http_status) {
	if (!success || http_status != 200) {
		profiles_failed(http_status);
		return;
	}
	message::GetProfilesResponse response;
	response.parse_message(body.c_str());
	if (response.code != 0) {
		// Read as an empty list, a refusal would have the caller create a
		// second profile on the server.
		if (authentication_listener)
			authentication_listener->on_authentication_failed(response.code, response.text.c_str());
		set_state(STATE_INITIALIZED, nullptr, 0);
		return;
	}
	if (authentication_listener)
		authentication_listener->on_list_profiles(response.Profiles);
}

void Hub::profile_creation_failed(int http_status) {
	LK_LOG_WARNING("Error creating user profile (%d)", http_status);
	set_state(STATE_INITIALIZED, "Error creating profile", 0);
}

ResultCode Hub::create_profile(const char *name, const char *profile_template) {
	int64_t id = -1;
	try {
		message::ProfileTemplateRequest request;
		request.Name = text_or_empty(name);
		request.Template = text_or_empty(profile_template);
		id = post("/profiletemplate", request, profile_created_reply_function);
	} catch (const std::bad_alloc &) {
		id = -1;
	}
	if (id < 0) {
		profile_creation_failed(0);
		return RES_COMM_ERROR;
	}
	return RES_OK;
}

void Hub::on_profile_created_reply(larkspur::string &body, bool success, int http_status) {
	if (!success || http_status != 200) {
		profile_creation_failed(http_status);
		return;
	}
	message::ProfileCreatedResponse response;
	response.parse_message(body.c_str());
	if (authentication_listener)
		authentication_listener->on_list_profiles(response.Profiles);
}

void Hub::profile_selection_failed() {
	LK_LOG_WARNING("Error setting user profile");
	set_state(STATE_INITIALIZED, "Invalid response", 0);
}

ResultCode Hub::select_profile(int32_t profile_id) {
	char tail[16];
	snprintf(tail, sizeof tail, "%d", profile_id);
	if (get("/profile/select/", tail, select_profile_reply_function) < 0) {
		profile_selection_failed();
		return RES_COMM_ERROR;
	}
	return RES_OK;
}

void Hub::on_select_profile_reply(larkspur::string &body, bool success, int http_status) {
	if (!success || http_status != 200) {
		profile_selection_failed();
		return;
	}
	message::SetProfileResponse response;
	response.parse_message(body.c_str());
	if (response.code != 0) {
		if (authentication_listener)
			authentication_listener->on_authentication_failed(response.code, response.text.c_str());
		set_state(STATE_INITIALIZED, "Error selecting profile", 0);
		return;
	}
	if (data_manager) {
		if (Profile *profile = data_manager->profile()) {
			// The reply is dropped after this: its texts and attributes move
			// over instead of being copied.
			profile->ProfileId = response.Profile.ProfileId;
			profile->Name.swap(response.Profile.Name);
			profile->Data.swap(response.Profile.Data);
			profile->attributes.swap(response.Profile.attributes);
		}
	}
	set_state(STATE_AUTHENTICATED, nullptr, 0);
	if (authentication_listener)
		authentication_listener->on_authenticated();
}

} // namespace impl
} // namespace larkspur
