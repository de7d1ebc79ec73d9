// The envelope every message carries and the text codec around it.
#include "larkspur/message/base.h"

namespace larkspur {
namespace message {

void Base::write_envelope(JsonDocument &document) const {
	if (!document.IsObject())
		document.SetObject();
	JsonAllocator &allocator = document.GetAllocator();
	JsonValue result(rapidjson::kObjectType);
	result.AddMember("Code", JsonValue(code), allocator);
	result.AddMember("Message", json_text_ref(text), allocator);
	document.AddMember("Result", result, allocator);
	serialize(document);
}

void Base::read_envelope(const JsonDocument &document) {
	const JsonValue *result = json_object_member(document, "Result");
	if (!result)
		throw LarkspurCustomException("invalid json, missing result data");
	// A code beyond 32 signed bits is no code: its low bits could read as
	// RES_OK (4294967296 would).
	const JsonValue *result_code = json_member(*result, "Code");
	if (!result_code || !result_code->IsInt())
		throw LarkspurCustomException("invalid json, missing result code");
	code = result_code->GetInt();
	if (const JsonValue *message = json_string_member(*result, "Message"))
		text = message->GetString();
	deserialize(document);
}

void Base::serialize_message(larkspur::string &out) const {
	JsonScratch scratch(rapidjson::kObjectType);
	write_envelope(scratch.document);
	JsonBaseAllocator buffer_base;
	JsonBaseAllocator writer_base;
	JsonStringBuffer buffer(&buffer_base);
	JsonWriter writer(buffer, &writer_base);
	// Only a number JSON cannot hold (NaN, infinity) stops the writer; a cut
	// text must not go out as if it were the message.
	if (!scratch.document.Accept(writer))
		throw LarkspurCustomException("invalid json, message cannot be written");
	out.assign(buffer.GetString(), buffer.GetSize());
}

void Base::parse_message(const char *json) {
	// A text that does not parse leaves the root null, which has no "Result".
	JsonScratch scratch;
	scratch.parse(json);
	read_envelope(scratch.document);
}

} // namespace message
} // namespace larkspur
