// Wire forms of the login and profile messages.
#include "larkspur/message/login.h"

#include <utility>

namespace larkspur {
namespace message {
namespace {

JsonValue text_ref(const larkspur::string &text) { return JsonValue(rapidjson::StringRef(text.c_str())); }

void read_profile_list(larkspur::vector<Profile> &profiles, const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	const JsonValue *list = data ? json_array_member(*data, "Profiles") : nullptr;
	if (!list)
		return;
	for (JsonValue::ConstValueIterator it = list->Begin(); it != list->End(); ++it) {
		Profile profile;
		read_profile(profile, *it);
		profiles.push_back(std::move(profile));
	}
}

} // namespace

void AuthenticateResponse::serialize(JsonDocument &document) const {
	JsonAllocator &allocator = document.GetAllocator();
	document.AddMember("Token", text_ref(Token), allocator);
	document.AddMember("UserId", JsonValue(UserId), allocator);
}

void AuthenticateResponse::deserialize(const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	if (!data)
		return;
	if (const JsonValue *token = json_string_member(*data, "Token"))
		Token = token->GetString();
	if (const JsonValue *user_id = json_integer_member(*data, "UserId"))
		UserId = json_low32(*user_id);
}

void UserInfoRequest::serialize(JsonDocument &document) const {
	JsonAllocator &allocator = document.GetAllocator();
	JsonValue data(rapidjson::kObjectType);
	data.AddMember("Login", text_ref(Login), allocator);
	data.AddMember("Email", text_ref(Email), allocator);
	document.AddMember("Data", data, allocator);
}

void UserInfoRequest::deserialize(const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	if (!data)
		throw LarkspurCustomException("user info request missing Data member");
	const JsonValue *login = json_string_member(*data, "Login");
	if (!login)
		throw LarkspurCustomException("user info mssing user name");
	Login = login->GetString();
	const JsonValue *email = json_string_member(*data, "Email");
	if (!email)
		throw LarkspurCustomException("user info missing email");
	Email = email->GetString();
}

void ProfileTemplateRequest::serialize(JsonDocument &document) const {
	JsonAllocator &allocator = document.GetAllocator();
	JsonValue data(rapidjson::kObjectType);
	data.AddMember("Name", text_ref(Name), allocator);
	data.AddMember("Template", text_ref(Template), allocator);
	document.AddMember("Data", data, allocator);
}

void ProfileTemplateRequest::deserialize(const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	if (!data)
		throw LarkspurCustomException("no data member in profile template request");
	const JsonValue *name = json_string_member(*data, "Name");
	if (!name)
		throw LarkspurCustomException("no name found in profile template request");
	Name = name->GetString();
	const JsonValue *template_name = json_string_member(*data, "Template");
	if (!template_name)
		throw LarkspurCustomException("no template found in profile template request");
	Template = template_name->GetString();
}

void ProfileCreatedResponse::serialize(JsonDocument &document) const {
	JsonAllocator &allocator = document.GetAllocator();
	JsonValue list(rapidjson::kArrayType);
	for (const Profile &profile : Profiles) {
		JsonValue object(rapidjson::kObjectType);
		write_profile(profile, object, document);
		list.PushBack(object, allocator);
	}
	document.AddMember("Profiles", list, allocator);
}

void ProfileCreatedResponse::deserialize(const JsonDocument &document) { read_profile_list(Profiles, document); }

void GetProfilesResponse::deserialize(const JsonDocument &document) { read_profile_list(Profiles, document); }

void SetProfileResponse::deserialize(const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	const JsonValue *profile = data ? json_object_member(*data, "Profile") : nullptr;
	if (profile)
		read_profile(Profile, *profile);
}

} // namespace message
} // namespace larkspur
