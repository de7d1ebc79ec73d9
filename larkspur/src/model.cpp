// JSON readers and writers of profiles, entities and attribute changes. Every
// value is type-checked before it is read: input comes from the network.
#include "larkspur/model.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace larkspur {
namespace {

// The optional "Attrs" list of a record: each element must carry a string Key
// and a string Value, which add receives in list order.
template <class Add>
void read_attrs(const JsonValue &object, const char *not_an_array, const char *malformed, Add add) {
	const JsonValue *attrs = json_member(object, "Attrs");
	if (!attrs)
		return;
	if (!attrs->IsArray())
		throw LarkspurCustomException(not_an_array);
	for (JsonValue::ConstValueIterator it = attrs->Begin(); it != attrs->End(); ++it) {
		const JsonValue *key = json_string_member(*it, "Key");
		const JsonValue *value = json_string_member(*it, "Value");
		if (!key || !value)
			throw LarkspurCustomException(malformed);
		add(key->GetString(), value->GetString());
	}
}

} // namespace

int EntityAttribute::as_int() const { return atoi(Value.c_str()); }

double EntityAttribute::as_float() const { return atof(Value.c_str()); }

bool EntityAttribute::as_bool() const {
	static const char *const FALSE_WORDS[] = {"No", "no", "NO", "FALSE", "false", "0"};
	for (const char *word : FALSE_WORDS) {
		if (strcmp(Value.c_str(), word) == 0)
			return false;
	}
	return true;
}

void read_profile(Profile &profile, const JsonValue &object) {
	const JsonValue *id = json_member(object, "ProfileId");
	if (!id || !id->IsInt64())
		throw LarkspurCustomException("invalid profile ID found in data");
	profile.ProfileId = static_cast<int32_t>(static_cast<uint32_t>(id->GetInt64()));

	const JsonValue *name = json_string_member(object, "Name");
	if (!name)
		throw LarkspurCustomException("invalid profile name found in data");
	profile.Name = name->GetString();

	const JsonValue *data = json_string_member(object, "Data");
	if (!data)
		throw LarkspurCustomException("invalid profile data");
	profile.Data = data->GetString();

	read_attrs(object, "invalid profile attribute data", "invalid profile attribute data",
	           [&](const char *key, const char *value) { profile.attributes[larkspur::string(key)] = value; });
}

void read_entity(Entity &entity, const JsonValue &object) {
	const JsonValue *id = json_integer_member(object, "EntityId");
	if (!id)
		throw LarkspurCustomException("invalid entity json, missing EntityId");
	entity.EntityId = json_low32(*id);

	const JsonValue *name = json_string_member(object, "Name");
	entity.Name = name ? name->GetString() : "";
	const JsonValue *type = json_string_member(object, "Type");
	entity.Type = type ? type->GetString() : "";
	if (const JsonValue *data = json_string_member(object, "Data"))
		entity.Data = data->GetString();
	if (const JsonValue *oid = json_integer_member(object, "Oid"))
		entity.Oid = static_cast<int32_t>(json_low32(*oid));

	read_attrs(object, "invalid entity json, Attrs is not an array", "malformed entity attribute",
	           [&](const char *key, const char *value) {
		           EntityAttribute attribute;
		           attribute.Key = key;
		           attribute.Value = value;
		           entity.attribute_list.push_back(std::move(attribute));
	           });
}

void read_attribute(Attribute &attribute, const JsonValue &object) {
	const JsonValue *key = json_string_member(object, "Key");
	// The length check is on the text up to its first NUL: that is all we keep.
	if (!key || key->GetString()[0] == '\0')
		throw LarkspurCustomException("invalid attribute definition, missing or malformed Key");
	attribute.Key = key->GetString();
	if (const JsonValue *value = json_string_member(object, "Value"))
		attribute.Value = value->GetString();
	if (const JsonValue *oid = json_integer_member(object, "Oid"))
		attribute.Oid = static_cast<int32_t>(json_low32(*oid));
	if (const JsonValue *iid = json_integer_member(object, "Iid"))
		attribute.Iid = static_cast<int32_t>(json_low32(*iid));
	if (const JsonValue *id = json_integer_member(object, "Id"))
		attribute.Id = static_cast<int32_t>(json_low32(*id));
}

void write_profile(const Profile &profile, JsonValue &target, JsonDocument &document) {
	JsonAllocator &allocator = document.GetAllocator();
	JsonValue object(rapidjson::kObjectType);
	object.AddMember("ProfileId", JsonValue(static_cast<uint32_t>(profile.ProfileId)), allocator);
	object.AddMember("Name", json_text_ref(profile.Name), allocator);
	object.AddMember("Data", json_text_ref(profile.Data), allocator);
	object.AddMember("Attrs", key_value_array(profile.attributes, document), allocator);
	target.AddMember("Data", object, allocator);
}

void write_entity(const Entity &entity, JsonValue &target, JsonDocument &document) {
	JsonAllocator &allocator = document.GetAllocator();
	target.AddMember("EntityId", JsonValue(static_cast<uint32_t>(entity.EntityId)), allocator);
	target.AddMember("Name", json_text_ref(entity.Name), allocator);
	target.AddMember("Data", json_text_ref(entity.Data), allocator);
	target.AddMember("Type", json_text_ref(entity.Type), allocator);
	target.AddMember("Oid", JsonValue(static_cast<uint32_t>(entity.Oid)), allocator);
	target.AddMember("Attrs", key_value_array(entity.attributes, document), allocator);
}

void write_attribute(const Attribute &attribute, JsonValue &target, JsonDocument &document) {
	JsonAllocator &allocator = document.GetAllocator();
	target.AddMember("Key", json_text_ref(attribute.Key), allocator);
	target.AddMember("Value", json_text_ref(attribute.Value), allocator);
	target.AddMember("Oid", JsonValue(attribute.Oid), allocator);
	target.AddMember("Iid", JsonValue(attribute.Iid), allocator);
	target.AddMember("Id", JsonValue(attribute.Id), allocator);
}

JsonValue key_value_array(const AttributeMap &entries, JsonDocument &document) {
	JsonAllocator &allocator = document.GetAllocator();
	JsonValue list(rapidjson::kArrayType);
	for (AttributeMap::const_iterator it = entries.begin(); it != entries.end(); ++it) {
		JsonValue entry(rapidjson::kObjectType);
		entry.AddMember("Key", json_text_ref(it->first), allocator);
		entry.AddMember("Value", json_text_ref(it->second), allocator);
		list.PushBack(entry, allocator);
	}
	return list;
}

void read_string_members(AttributeMap &entries, const JsonValue &object) {
	for (JsonValue::ConstMemberIterator it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
		if (it->value.IsString())
			entries[larkspur::string(it->name.GetString())] = it->value.GetString();
	}
}

} // namespace larkspur
