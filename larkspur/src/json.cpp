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

namespace {

// Nesting a reply of the service never reaches; a deeper text is parsed again
// by the iterative parser, which takes no machine stack per level.
constexpr unsigned RECURSIVE_PARSE_DEPTH = 32;

// Hands every event on to the document and stops the parse, before it goes a
// level deeper, at RECURSIVE_PARSE_DEPTH.
struct DepthGuard {
	JsonDocument &document;
	unsigned depth;
	bool too_deep;

	bool Null() { return document.Null(); }
	bool Bool(bool b) { return document.Bool(b); }
	bool Int(int i) { return document.Int(i); }
	bool Uint(unsigned i) { return document.Uint(i); }
	bool Int64(int64_t i) { return document.Int64(i); }
	bool Uint64(uint64_t i) { return document.Uint64(i); }
	bool Double(double d) { return document.Double(d); }
	bool RawNumber(const char *text, rapidjson::SizeType length, bool copy) {
		return document.RawNumber(text, length, copy);
	}
	bool String(const char *text, rapidjson::SizeType length, bool copy) { return document.String(text, length, copy); }
	bool Key(const char *text, rapidjson::SizeType length, bool copy) { return document.Key(text, length, copy); }
	bool StartObject() { return deeper() && document.StartObject(); }
	bool EndObject(rapidjson::SizeType count) {
		--depth;
		return document.EndObject(count);
	}
	bool StartArray() { return deeper() && document.StartArray(); }
	bool EndArray(rapidjson::SizeType count) {
		--depth;
		return document.EndArray(count);
	}

	bool deeper() {
		if (depth == RECURSIVE_PARSE_DEPTH) {
			too_deep = true;
			return false;
		}
		++depth;
		return true;
	}
};

} // namespace

bool JsonScratch::parse(const char *source) {
	if (!source)
		source = "";
	const size_t size = strlen(source) + 1;
	if (text || !(text = static_cast<char *>(larkspur::allocate(size)))) {
		// No block for the copy (or a second parse): the ordinary parse needs
		// less at once and reads the same grammar.
		document.Parse<JSON_PARSE_FLAGS>(source);
		return !document.HasParseError();
	}
	// The recursive parser is the faster one; replies are shallow, so it runs
	// first under a depth limit and the iterative one takes what goes deeper.
	memcpy(text, source, size);
	bool parsed = false, too_deep = false;
	auto recursive = [&](JsonDocument &target) {
		rapidjson::InsituStringStream stream(text);
		rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonBaseAllocator> reader(&stack_base,
		                                                                                         JSON_STACK_SIZE);
		DepthGuard guard{target, 0, false};
		parsed = !reader.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseInsituFlag>(stream, guard).IsError();
		too_deep = guard.too_deep;
		return parsed;
	};
	document.Populate(recursive);
	if (!too_deep)
		return parsed;
	memcpy(text, source, size); // the first parse wrote into the copy
	document.ParseInsitu<JSON_PARSE_FLAGS>(text);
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
