// The connect reply: connection token and title properties.
#include "larkspur/message/connection.h"

#include "larkspur/model.h"

namespace larkspur {
namespace message {

void ConnectResponse::serialize(JsonDocument &document) const {
	document.AddMember("Token", json_text_ref(Token), document.GetAllocator());
}

void ConnectResponse::deserialize(const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	if (!data)
		return;
	if (const JsonValue *params = json_object_member(*data, "Params"))
		read_string_members(Params, *params);
	if (const JsonValue *token = json_string_member(*data, "Token"))
		Token.assign(token->GetString(), token->GetStringLength()); // whole, NULs included: the hub checks it
}

} // namespace message
} // namespace larkspur
