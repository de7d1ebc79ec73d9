// The exception type and the typed look-ups every JSON reader builds on.
#include "larkspur/json.h"

#include <cstring>

namespace larkspur {

LarkspurCustomException::LarkspurCustomException(const char *text) noexcept {
	memset(m_message, 0, sizeof(m_message));
	if (text)
		strncpy(m_message, text, sizeof(m_message) - 1);
}

const char *LarkspurCustomException::what() const noexcept { return m_message; }

bool JsonScratch::parse(const char *source) {
	if (!source)
		source = "";
	const size_t size = strlen(source) + 1;
	if (!text && (text = static_cast<char *>(larkspur::allocate(size)))) {
		memcpy(text, source, size);
		document.ParseInsitu<JSON_PARSE_FLAGS>(text);
	} else {
		// No block for the copy (or a second parse): the ordinary parse needs
		// less at once and reads the same grammar.
		document.Parse<JSON_PARSE_FLAGS>(source);
	}
	return !document.HasParseError();
}

const JsonValue *json_member(const JsonValue &object, const char *name) {
	if (!object.IsObject())
		return nullptr;
	JsonValue::ConstMemberIterator it = object.FindMember(name);
	return it == object.MemberEnd() ? nullptr : &it->value;
}

const JsonValue *json_object_member(const JsonValue &object, const char *name) {
	const JsonValue *value = json_member(object, name);
	return value && value->IsObject() ? value : nullptr;
}

const JsonValue *json_array_member(const JsonValue &object, const char *name) {
	const JsonValue *value = json_member(object, name);
	return value && value->IsArray() ? value : nullptr;
}

const JsonValue *json_string_member(const JsonValue &object, const char *name) {
	const JsonValue *value = json_member(object, name);
	return value && value->IsString() ? value : nullptr;
}

const JsonValue *json_integer_member(const JsonValue &object, const char *name) {
	const JsonValue *value = json_member(object, name);
	return value && (value->IsInt64() || value->IsUint64()) ? value : nullptr;
}

uint32_t json_low32(const JsonValue &value) {
	if (value.IsInt64())
		return static_cast<uint32_t>(value.GetInt64());
	if (value.IsUint64())
		return static_cast<uint32_t>(value.GetUint64());
	return 0;
}

} // namespace larkspur
