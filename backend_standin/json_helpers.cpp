// The stand-in's JSON: reply writers in the member layout the client's
// readers look for (for example "Data"."Token" of a connect reply,
// "Created"."Entities" of a commit reply) and the body reader with its 400
// refusal, over RapidJSON.
#include "backend_standin/services.h"

#include <rapidjson/error/en.h>

#include <cstdio>

namespace backend_standin {
namespace detail {

namespace {

// Builds JSON replies and reads JSON request bodies. Replies are streamed through a JsonWriter
// into a StringBuffer, and callers must keep the opening and closing of objects balanced.
// open_data_reply and close_data_reply are a pair: the first leaves two objects open, the caller
// adds members to Data, and the second ends both. The readers report a missing or mistyped member
// by null or false and leave the refusal to their caller.
void put_key_value_array(JsonWriter &w, const std::map<std::string, std::string> &m) {
	w.StartArray();
	for (const auto &kv : m) {
		w.StartObject();
		w.Key("Key");
		put(w, kv.first);
		w.Key("Value");
		put(w, kv.second);
		w.EndObject();
	}
	w.EndArray();
}

} // namespace

// Passes the length, so a string with an embedded zero byte is written whole.
void put(JsonWriter &w, const std::string &s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

// Writes one member, so the caller must be inside an open object.
void put_result(JsonWriter &w, int code, const std::string &message) {
	w.Key("Result");
	w.StartObject();
	w.Key("Code");
	w.Int(code);
	w.Key("Message");
	put(w, message);
	w.EndObject();
}

void open_data_reply(JsonWriter &w, int code, const std::string &message) {
	w.StartObject();
	put_result(w, code, message);
	w.Key("Data");
	w.StartObject();
}

// sb must be the buffer w writes to, as the body is taken from it once both objects are closed.
WireReply close_data_reply(JsonWriter &w, rapidjson::StringBuffer &sb) {
	w.EndObject();
	w.EndObject();
	return reply(200, sb);
}

void put_profile(JsonWriter &w, const StoredProfile &p) {
	w.StartObject();
	w.Key("ProfileId");
	w.Int(p.id);
	w.Key("Name");
	put(w, p.name);
	w.Key("Data");
	put(w, p.data);
	w.Key("Attrs");
	put_key_value_array(w, p.attrs);
	w.EndObject();
}

void put_entity(JsonWriter &w, const StoredEntity &e, int64_t oid) {
	w.StartObject();
	w.Key("EntityId");
	w.Uint(e.id);
	w.Key("Name");
	put(w, e.name);
	w.Key("Type");
	put(w, e.type);
	w.Key("Data");
	put(w, e.data);
	// 0 is a valid local key and is written; a negative value leaves the member out.
	if (oid >= 0) {
		w.Key("Oid");
		w.Int(static_cast<int32_t>(oid));
	}
	w.Key("Attrs");
	put_key_value_array(w, e.attrs);
	w.EndObject();
}

void put_attribute(JsonWriter &w, int32_t oid, const std::string &key, const std::string &value) {
	w.StartObject();
	w.Key("Key");
	put(w, key);
	w.Key("Value");
	put(w, value);
	w.Key("Oid");
	w.Int(oid);
	w.Key("Iid");
	w.Int(0);
	w.Key("Id");
	w.Int(0);
	w.EndObject();
}

WireReply reply(int status, rapidjson::StringBuffer &sb) {
	return WireReply{status, std::string(sb.GetString(), sb.GetSize())};
}

WireReply refuse(int status, int code, const std::string &message) {
	return WireReply{status, envelope_json(code, message)};
}

// The HTTP status is 200 even though this refuses: the failure shows in the Result Code, beside an
// empty Data object.
WireReply refuse_with_data(int code, const std::string &message) {
	return WireReply{200, envelope_with_data_json(code, message)};
}

WireReply ok_envelope() { return WireReply{200, envelope_json(CODE_OK, "")}; }

// On false, *error holds a finished 400 reply. On true the root is an object, so callers can look
// up members at once.
bool parse_body(const WireRequest &req, rapidjson::Document &doc, WireReply *error) {
	doc.Parse(req.body.data(), req.body.size());
	if (doc.HasParseError()) {
		char msg[160];
		std::snprintf(msg, sizeof msg, "Malformed JSON: %s at offset %zu",
		              rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset());
		*error = refuse(400, CODE_PARSE_ERROR, msg);
		return false;
	}
	if (!doc.IsObject()) {
		*error = refuse(400, CODE_PARSE_ERROR, "Malformed JSON: the body is not an object");
		return false;
	}
	return true;
}

// Null covers a missing member and a value that is not an object, so callers need no type test
// first. A member holding JSON null is found and returned.
const rapidjson::Value *member(const rapidjson::Value &v, const char *name) {
	if (!v.IsObject())
		return nullptr;
	auto it = v.FindMember(name);
	return it == v.MemberEnd() ? nullptr : &it->value;
}

// v must be a string, which callers test first.
std::string text_of(const rapidjson::Value &v) { return std::string(v.GetString(), v.GetStringLength()); }

// A missing Value reads as empty, but one of another type, null included, is refused. Both outputs
// are written only on success.
bool read_key_value(const rapidjson::Value &v, std::string *key, std::string *value) {
	const rapidjson::Value *k = member(v, "Key");
	const rapidjson::Value *val = member(v, "Value");
	if (!k || !k->IsString() || (val && !val->IsString()))
		return false;
	*key = text_of(*k);
	*value = val ? text_of(*val) : std::string();
	return true;
}

} // namespace detail

std::string envelope_json(int code, const std::string &message) {
	rapidjson::StringBuffer sb;
	detail::JsonWriter w(sb);
	w.StartObject();
	detail::put_result(w, code, message);
	w.EndObject();
	return std::string(sb.GetString(), sb.GetSize());
}

std::string envelope_with_data_json(int code, const std::string &message) {
	rapidjson::StringBuffer sb;
	detail::JsonWriter w(sb);
	detail::open_data_reply(w, code, message);
	return detail::close_data_reply(w, sb).body;
}

} // namespace backend_standin
