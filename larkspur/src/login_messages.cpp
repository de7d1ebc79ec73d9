// Wire forms of the login and profile messages.
#include "larkspur/message/login.h"

namespace larkspur {
namespace message {
namespace {

// Without an object "Data" or an array "Profiles" the list stays as it was and nothing is thrown.
void read_profile_list(larkspur::vector<Profile> &profiles, const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	if (const JsonValue *list = data ? json_array_member(*data, "Profiles") : nullptr)
		read_records(profiles, *list, read_profile);
}

// The two requests that carry a pair of texts under "Data".
void write_data_texts(JsonDocument &document, const char *first_name, const larkspur::string &first,
                      const char *second_name, const larkspur::string &second) {
	JsonAllocator &allocator = document.GetAllocator();
	// StringRef keeps only the pointer, so the member names must outlive the document; the callers
	// pass literals.
	JsonValue data(rapidjson::kObjectType);
	data.AddMember(rapidjson::StringRef(first_name), json_text_ref(first), allocator);
	data.AddMember(rapidjson::StringRef(second_name), json_text_ref(second), allocator);
	// AddMember moves data into the document and leaves it null, so both texts have to be in
	// before this.
	document.AddMember("Data", data, allocator);
}

// The result points into the document and is valid only as long as that is. The exception copies
// the failure text.
const JsonValue &required_data(const JsonDocument &document, const char *failure) {
	const JsonValue *data = json_object_member(document, "Data");
	if (!data)
		throw LarkspurCustomException(failure);
	return *data;
}

// The member must be a string, but an empty one passes. Assigning from the plain pointer keeps the
// text up to its first NUL.
void read_required_text(const JsonValue &data, const char *name, larkspur::string &out, const char *failure) {
	const JsonValue *text = json_string_member(data, name);
	if (!text)
		throw LarkspurCustomException(failure);
	out = text->GetString();
}

} // namespace

void AuthenticateResponse::serialize(JsonDocument &document) const {
	JsonAllocator &allocator = document.GetAllocator();
	document.AddMember("Token", json_text_ref(Token), allocator);
	document.AddMember("UserId", JsonValue(UserId), allocator);
}

// Runs after the envelope is read, so the result code is already known. A reply without "Data", as
// a refusal may be, is accepted and leaves both fields unchanged.
void AuthenticateResponse::deserialize(const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	if (!data)
		return;
	if (const JsonValue *token = json_string_member(*data, "Token"))
		Token.assign(token->GetString(), token->GetStringLength()); // whole, NULs included: the hub checks it
	// Only an integer is taken, and only its low 32 bits: 4294967297 reads as 1.
	if (const JsonValue *user_id = json_integer_member(*data, "UserId"))
		UserId = json_low32(*user_id);
}

void UserInfoRequest::serialize(JsonDocument &document) const {
	write_data_texts(document, "Login", Login, "Email", Email);
}

// Unlike the replies, the requests throw on a missing part. Login is assigned before Email is
// checked, so a throw can leave the message half read.
void UserInfoRequest::deserialize(const JsonDocument &document) {
	const JsonValue &data = required_data(document, "user info request missing Data member");
	read_required_text(data, "Login", Login, "user info mssing user name");
	read_required_text(data, "Email", Email, "user info missing email");
}

void ProfileTemplateRequest::serialize(JsonDocument &document) const {
	write_data_texts(document, "Name", Name, "Template", Template);
}

// An empty Name or Template is accepted here; only a missing one or one that is not a string
// throws.
void ProfileTemplateRequest::deserialize(const JsonDocument &document) {
	const JsonValue &data = required_data(document, "no data member in profile template request");
	read_required_text(data, "Name", Name, "no name found in profile template request");
	read_required_text(data, "Template", Template, "no template found in profile template request");
}

void ProfileCreatedResponse::serialize(JsonDocument &document) const {
	document.AddMember("Profiles", write_records(Profiles, write_profile, document), document.GetAllocator());
}

void ProfileCreatedResponse::deserialize(const JsonDocument &document) { read_profile_list(Profiles, document); }

// The hub checks the result code before using the list, because a refusal without "Data" would
// look like a player with no profiles.
void GetProfilesResponse::deserialize(const JsonDocument &document) { read_profile_list(Profiles, document); }

// A reply without a profile object leaves Profile as it was, but one that is there must be
// complete: read_profile throws on a missing ProfileId, Name or Data.
void SetProfileResponse::deserialize(const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	const JsonValue *profile = data ? json_object_member(*data, "Profile") : nullptr;
	if (profile)
		read_profile(Profile, *profile);
}

} // namespace message
} // namespace larkspur
