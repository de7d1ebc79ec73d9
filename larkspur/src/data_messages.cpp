// Wire forms of the data and script messages.
#include "larkspur/message/data.h"

#include <utility>

namespace larkspur {
namespace message {
namespace {

JsonValue text_ref(const larkspur::string &text) { return JsonValue(rapidjson::StringRef(text.c_str())); }

void read_entities(larkspur::vector<Entity> &entities, const JsonValue &list) {
	for (JsonValue::ConstValueIterator it = list.Begin(); it != list.End(); ++it) {
		Entity entity;
		read_entity(entity, *it);
		entities.push_back(std::move(entity));
	}
}

void read_attributes(larkspur::vector<Attribute> &attributes, const JsonValue &list) {
	for (JsonValue::ConstValueIterator it = list.Begin(); it != list.End(); ++it) {
		Attribute attribute;
		read_attribute(attribute, *it);
		attributes.push_back(std::move(attribute));
	}
}

JsonValue entity_array(const larkspur::vector<Entity> &entities, JsonDocument &document) {
	JsonValue list(rapidjson::kArrayType);
	list.Reserve(static_cast<rapidjson::SizeType>(entities.size()), document.GetAllocator());
	for (const Entity &entity : entities) {
		JsonValue object(rapidjson::kObjectType);
		write_entity(entity, object, document);
		list.PushBack(object, document.GetAllocator());
	}
	return list;
}

JsonValue attribute_array(const larkspur::vector<Attribute> &attributes, JsonDocument &document) {
	JsonValue list(rapidjson::kArrayType);
	list.Reserve(static_cast<rapidjson::SizeType>(attributes.size()), document.GetAllocator());
	for (const Attribute &attribute : attributes) {
		JsonValue object(rapidjson::kObjectType);
		write_attribute(attribute, object, document);
		list.PushBack(object, document.GetAllocator());
	}
	return list;
}

// An optional array whose wrong shape has a failure text of its own.
const JsonValue *checked_array(const JsonValue &object, const char *name, const char *failure) {
	const JsonValue *value = json_member(object, name);
	if (value && !value->IsArray())
		throw LarkspurCustomException(failure);
	return value;
}

} // namespace

void GetEntitiesResponse::serialize(JsonDocument &document) const {
	document.AddMember("Entities", entity_array(Entities, document), document.GetAllocator());
}

void GetEntitiesResponse::deserialize(const JsonDocument &document) {
	if (const JsonValue *list = json_array_member(document, "Entities"))
		read_entities(Entities, *list);
}

void CommitDataRequest::serialize(JsonDocument &document) const {
	JsonAllocator &allocator = document.GetAllocator();

	JsonValue deleted(rapidjson::kArrayType);
	deleted.Reserve(static_cast<rapidjson::SizeType>(Deleted.size()), allocator);
	for (int32_t id : Deleted)
		deleted.PushBack(JsonValue(static_cast<uint32_t>(id)), allocator);

	JsonValue entities(rapidjson::kObjectType);
	entities.AddMember("Create", entity_array(Created, document), allocator);
	entities.AddMember("Delete", deleted, allocator);
	entities.AddMember("Update", entity_array(Updated, document), allocator);
	entities.AddMember("EntityAttrs", attribute_array(EntityAttrs, document), allocator);
	document.AddMember("Entities", entities, allocator);

	JsonValue removed(rapidjson::kArrayType);
	removed.Reserve(static_cast<rapidjson::SizeType>(ProfileAttrsRemoved.size()), allocator);
	for (const larkspur::string &key : ProfileAttrsRemoved) {
		JsonValue object(rapidjson::kObjectType);
		object.AddMember("Key", text_ref(key), allocator);
		removed.PushBack(object, allocator);
	}

	JsonValue profile_attrs(rapidjson::kObjectType);
	profile_attrs.AddMember("Set", attribute_array(ProfileAttrsSet, document), allocator);
	profile_attrs.AddMember("Delete", removed, allocator);
	document.AddMember("ProfileAttrs", profile_attrs, allocator);
}

void CommitResponse::serialize(JsonDocument &document) const {
	document.AddMember("Entities", entity_array(Entities, document), document.GetAllocator());
}

void CommitResponse::deserialize(const JsonDocument &document) {
	const JsonValue *created = json_object_member(document, "Created");
	if (!created)
		return;
	if (const JsonValue *list = checked_array(*created, "Entities", "Malformed json"))
		read_entities(Entities, *list);
}

void ScriptRequest::serialize(JsonDocument &document) const {
	JsonAllocator &allocator = document.GetAllocator();
	JsonValue params(rapidjson::kArrayType);
	for (ParamMap::const_iterator it = Params.begin(); it != Params.end(); ++it) {
		JsonValue entry(rapidjson::kObjectType);
		entry.AddMember("Key", text_ref(it->first), allocator);
		entry.AddMember("Value", text_ref(it->second), allocator);
		params.PushBack(entry, allocator);
	}
	document.AddMember("Params", params, allocator);
	document.AddMember("Script", text_ref(Script), allocator);
}

void ScriptRequest::deserialize(const JsonDocument &document) {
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

void ScriptResponse::deserialize(const JsonDocument &document) {
	const JsonValue *data = json_object_member(document, "Data");
	if (!data)
		throw LarkspurCustomException("Invalid script response, missing Data");

	if (const JsonValue *list = json_array_member(*data, "EntityAttrUpdated"))
		read_attributes(EntityAttrUpdated, *list);
	if (const JsonValue *list = json_array_member(*data, "EntitiesCreated"))
		read_entities(EntitiesCreated, *list);
	if (const JsonValue *list = checked_array(*data, "EntitiesDeleted", "malformed EntitiesDeleted, not an array")) {
		for (JsonValue::ConstValueIterator it = list->Begin(); it != list->End(); ++it) {
			if (it->IsInt64() || it->IsUint64())
				EntitiesDeleted.push_back(static_cast<int32_t>(json_low32(*it)));
		}
	}
	if (const JsonValue *list =
	        checked_array(*data, "ProfileAttrCreated", "malformed ProfileAttrCreated, not an array"))
		read_attributes(ProfileAttrCreated, *list);
	if (const JsonValue *list =
	        checked_array(*data, "ProfileAttrUpdated", "malformed ProfileAttrUpdated, not an array"))
		read_attributes(ProfileAttrUpdated, *list);
	if (const JsonValue *list =
	        checked_array(*data, "ProfileAttrDeleted", "malformed ProfileAttrDeleted, not an array"))
		read_attributes(ProfileAttrDeleted, *list);

	if (const JsonValue *params = json_object_member(*data, "Params")) {
		for (JsonValue::ConstMemberIterator it = params->MemberBegin(); it != params->MemberEnd(); ++it) {
			if (it->value.IsString())
				Params[larkspur::string(it->name.GetString())] = it->value.GetString();
		}
	}
}

} // namespace message
} // namespace larkspur
