// The connect reply: connection token and title properties.
#include "larkspur/message/connection.h"

namespace larkspur {
namespace message {

void ConnectResponse::serialize(JsonDocument &document) const {
	document.AddMember("Token", JsonValue(rapidjson::StringRef(Token.c_str())), document.GetAllocator());
}

void ConnectResponse::deserialize(const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	if (!data)
		return;
	if (const JsonValue *params = json_object_member(*data, "Params")) {
		for (JsonValue::ConstMemberIterator it = params->MemberBegin(); it != params->MemberEnd(); ++it) {
			if (it->value.IsString())
				Params[larkspur::string(it->name.GetString())] = it->value.GetString();
		}
	}
	if (const JsonValue *token = json_string_member(*data, "Token"))
		Token = token->GetString();
}

} // namespace message
} // namespace larkspur
