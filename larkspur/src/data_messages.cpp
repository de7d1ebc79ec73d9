// Wire forms of the data and script messages.
#include "larkspur/message/data.h"

namespace larkspur {
namespace message {
namespace {

// An optional array whose wrong shape has a failure text of its own.
const JsonValue *checked_array(const JsonValue &object, const char *name, const char *failure) {
	// A missing member comes back as null and is no failure; one that is present but not an array
	// throws with the caller's text.
	const JsonValue *value = json_member(object, name);
	if (value && !value->IsArray())
		throw LarkspurCustomException(failure);
	return value;
}

} // namespace

void GetEntitiesResponse::serialize(JsonDocument &document) const {
	document.AddMember("Entities", write_records(Entities, write_entity, document), document.GetAllocator());
}

// Without an Entities array the list stays as it was. on_load_reply reads into a fresh reply, so
// the store then ends up empty.
void GetEntitiesResponse::deserialize(const JsonDocument &document) {
	if (const JsonValue *list = json_array_member(document, "Entities"))
		read_records(Entities, *list, read_entity);
}

// Groups and lists are not left out when they are empty: a commit that only deletes entity 7 has
// [7] under Delete in Entities and still carries ProfileAttrs, with an empty Delete array.
void CommitDataRequest::serialize(JsonDocument &document) const {
	JsonAllocator &allocator = document.GetAllocator();

	JsonValue deleted(rapidjson::kArrayType);
	deleted.Reserve(static_cast<rapidjson::SizeType>(Deleted.size()), allocator);
	// Ids go out unsigned: one held as -1294967296 is written as 3000000000.
	for (int32_t id : Deleted)
		deleted.PushBack(JsonValue(static_cast<uint32_t>(id)), allocator);

	JsonValue entities(rapidjson::kObjectType);
	entities.AddMember("Create", write_records(Created, write_entity, document), allocator);
	// AddMember moves the value and leaves deleted null, so the array has to be complete before
	// this line.
	entities.AddMember("Delete", deleted, allocator);
	entities.AddMember("Update", write_records(Updated, write_entity, document), allocator);
	entities.AddMember("EntityAttrs", write_records(EntityAttrs, write_attribute, document), allocator);
	document.AddMember("Entities", entities, allocator);

	JsonValue removed(rapidjson::kArrayType);
	removed.Reserve(static_cast<rapidjson::SizeType>(ProfileAttrsRemoved.size()), allocator);
	// A removed attribute has no value left to send, so its object carries the key alone.
	for (const larkspur::string &key : ProfileAttrsRemoved) {
		JsonValue object(rapidjson::kObjectType);
		object.AddMember("Key", json_text_ref(key), allocator);
		removed.PushBack(object, allocator);
	}

	JsonValue profile_attrs(rapidjson::kObjectType);
	profile_attrs.AddMember("Set", write_records(ProfileAttrsSet, write_attribute, document), allocator);
	profile_attrs.AddMember("Delete", removed, allocator);
	document.AddMember("ProfileAttrs", profile_attrs, allocator);
}

void CommitResponse::serialize(JsonDocument &document) const {
	document.AddMember("Entities", write_records(Entities, write_entity, document), document.GetAllocator());
}

// The new entities are looked for inside a Created object. A reply without one is no failure: the
// list stays empty and on_commit_reply assigns no server ids. An Entities member of the wrong type
// throws, which parse_for reports to the caller as RES_PARSE_ERROR.
void CommitResponse::deserialize(const JsonDocument &document) {
	const JsonValue *created = json_object_member(document, "Created");
	if (!created)
		return;
	if (const JsonValue *list = checked_array(*created, "Entities", "Malformed json"))
		read_records(Entities, *list, read_entity);
}

void ScriptRequest::serialize(JsonDocument &document) const {
	JsonAllocator &allocator = document.GetAllocator();
	document.AddMember("Params", key_value_array(Params, document), allocator);
	document.AddMember("Script", json_text_ref(Script), allocator);
}

void ScriptRequest::deserialize(const JsonDocument &document) {
	// An entry without a string Key is skipped, one without a string Value is stored as empty
	// text, and a repeated key keeps the later value.
	auto read_entry = [this](const JsonValue &entry) {
		const JsonValue *key = json_string_member(entry, "Key");
		if (!key)
			return;
		const JsonValue *value = json_string_member(entry, "Value");
		Params[larkspur::string(key->GetString())] = value ? value->GetString() : "";
	};
	// Entries are the member values of an object (their names are not looked
	// at), or the elements of the array the writer produces.
	if (const JsonValue *params = json_member(document, "Params")) {
		if (params->IsObject()) {
			for (JsonValue::ConstMemberIterator it = params->MemberBegin(); it != params->MemberEnd(); ++it)
				read_entry(it->value);
		} else if (params->IsArray()) {
			for (JsonValue::ConstValueIterator it = params->Begin(); it != params->End(); ++it)
				read_entry(*it);
		}
	}
	if (const JsonValue *script = json_string_member(document, "Script"))
		Script = script->GetString();
}

// Data is required, while the lists inside it may be missing. The lists are filled in turn, so a
// throw on a later one leaves the earlier ones already read; the object should not be used after
// that.
void ScriptResponse::deserialize(const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	if (!data)
		throw LarkspurCustomException("Invalid script response, missing Data");

	if (const JsonValue *list = json_array_member(*data, "EntityAttrUpdated"))
		read_records(EntityAttrUpdated, *list, read_attribute);
	if (const JsonValue *list = json_array_member(*data, "EntitiesCreated"))
		read_records(EntitiesCreated, *list, read_entity);
	if (const JsonValue *list = checked_array(*data, "EntitiesDeleted", "malformed EntitiesDeleted, not an array")) {
		for (JsonValue::ConstValueIterator it = list->Begin(); it != list->End(); ++it) {
			// IsInt64 fails for values of 2^63 and above and IsUint64 for negative ones, so both
			// are asked; other elements are skipped. 3000000000 is kept as -1294967296, which
			// find_entity still matches by its unsigned value.
			if (it->IsInt64() || it->IsUint64())
				EntitiesDeleted.push_back(static_cast<int32_t>(json_low32(*it)));
		}
	}
	if (const JsonValue *list =
	        checked_array(*data, "ProfileAttrCreated", "malformed ProfileAttrCreated, not an array"))
		read_records(ProfileAttrCreated, *list, read_attribute);
	if (const JsonValue *list =
	        checked_array(*data, "ProfileAttrUpdated", "malformed ProfileAttrUpdated, not an array"))
		read_records(ProfileAttrUpdated, *list, read_attribute);
	// The elements are read as whole attributes, though sync_with_response uses only their Key.
	if (const JsonValue *list =
	        checked_array(*data, "ProfileAttrDeleted", "malformed ProfileAttrDeleted, not an array"))
		read_records(ProfileAttrDeleted, *list, read_attribute);

	if (const JsonValue *params = json_object_member(*data, "Params"))
		read_string_members(Params, *params);
}

} // namespace message
} // namespace larkspur
