// The messages of the login sequence: the authentication reply, the user-info
// request and its reply, the profile-from-template request and its reply, and
// the replies that list the user's profiles and select one. The hub builds the
// requests and reads the replies.
//
// Readers treat a member of another JSON type as absent; the response classes
// therefore fail only in the envelope and the profile reader.
#pragma once

#include "larkspur/message/base.h"
#include "larkspur/model.h"

namespace larkspur {
namespace message {

struct AuthenticateResponse : Base {
	larkspur::string Token;
	uint32_t UserId = 0;

	AuthenticateResponse() : Base(TYPE_AUTHENTICATE_RESPONSE) {}
	/// "Token" and "UserId" at the top level, not under "Data".
	void serialize(JsonDocument &document) const override;
	/// Reads "Data"."Token" and "Data"."UserId", both optional; never fails.
	void deserialize(const JsonDocument &document) override;
};

struct UserInfoRequest : Base {
	larkspur::string Login;
	larkspur::string Email;

	UserInfoRequest() : Base(TYPE_USER_INFO_REQUEST) {}
	/// "Data" holding "Login" and "Email", empty texts included.
	void serialize(JsonDocument &document) const override;
	/// Throws when "Data", its "Login" or its "Email" is missing; Login is
	/// stored before Email is looked up.
	void deserialize(const JsonDocument &document) override;
};

// The name has a lower-case i, unlike UserInfoRequest.
struct UserinfoResponse : Base {
	UserinfoResponse() : Base(TYPE_USERINFO_RESPONSE) {}
	void serialize(JsonDocument &) const override {}
	void deserialize(const JsonDocument &) override {}
};

struct ProfileTemplateRequest : Base {
	larkspur::string Name;
	larkspur::string Template;

	ProfileTemplateRequest() : Base(TYPE_PROFILE_TEMPLATE_REQUEST) {}
	/// "Data" holding "Name" and "Template".
	void serialize(JsonDocument &document) const override;
	/// Throws when "Data", its "Name" or its "Template" is missing.
	void deserialize(const JsonDocument &document) override;
};

struct ProfileCreatedResponse : Base {
	larkspur::vector<Profile> Profiles;

	ProfileCreatedResponse() : Base(TYPE_PROFILE_CREATED_RESPONSE) {}
	/// "Profiles" at the top level, each wrapped in its own "Data" object.
	void serialize(JsonDocument &document) const override;
	/// A profile the profile reader refuses stops the read; earlier ones stay.
	void deserialize(const JsonDocument &document) override;
};

struct GetProfilesResponse : Base {
	larkspur::vector<Profile> Profiles;

	GetProfilesResponse() : Base(TYPE_GET_PROFILES_RESPONSE) {}
	void serialize(JsonDocument &) const override {}
	/// A profile the profile reader refuses stops the read; earlier ones stay.
	void deserialize(const JsonDocument &document) override;
};

struct SetProfileResponse : Base {
	larkspur::Profile Profile;

	SetProfileResponse() : Base(TYPE_SET_PROFILE_RESPONSE) {}
	void serialize(JsonDocument &) const override {}
	/// Reads "Data"."Profile" when present; a refused profile throws.
	void deserialize(const JsonDocument &document) override;
};

} // namespace message
} // namespace larkspur
