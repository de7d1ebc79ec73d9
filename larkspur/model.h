// The records the backend's JSON messages carry: profiles, entities with their
// attributes, and attribute changes, with their JSON readers and writers. The
// message classes call these for every record they hold; the data manager and
// the plug-in keep and change the records.
//
// Readers fill an existing record and throw LarkspurCustomException on the
// malformed input they check; a member of another JSON type than expected
// reads as absent, so it fails only where an absent member fails. Writers add
// texts by reference: the record must stay alive and unchanged until the
// document has been written out.
#pragma once

#include "larkspur/json.h"

#include <utility>

namespace larkspur {

typedef larkspur::map<larkspur::string, larkspur::string> AttributeMap;

struct Profile {
	int32_t ProfileId = 0;
	larkspur::string Name;
	larkspur::string Data;
	AttributeMap attributes; // "Attrs"
};

struct EntityAttribute {
	larkspur::string Key;
	larkspur::string Value;

	/// The Value through atoi: leading digits count, anything else gives 0.
	int as_int() const;
	/// The Value through atof.
	double as_float() const;
	/// False only for "No", "no", "NO", "FALSE", "false" and "0".
	bool as_bool() const;
};

struct Entity {
	uint64_t EntityId = 0; // only the low 32 bits are used, unsigned
	larkspur::string Type;
	larkspur::string Name;
	larkspur::string Data;
	AttributeMap attributes;                          // written as "Attrs"
	larkspur::vector<EntityAttribute> attribute_list; // read from "Attrs"
	int32_t Oid = 0;                                  // local key of an entity made on the client
};

struct Attribute {
	int32_t Oid = 0;
	int32_t Iid = 0;
	int32_t Id = 0;
	larkspur::string Key;
	larkspur::string Value;
};

/// Fills the profile from a profile object; throws LarkspurCustomException and
/// may leave the profile partly filled.
void read_profile(Profile &profile, const JsonValue &object);
/// Fills the entity from an entity object, appending to its attribute list;
/// throws LarkspurCustomException and may leave the entity partly filled.
void read_entity(Entity &entity, const JsonValue &object);
/// Fills the change from an attribute object; throws LarkspurCustomException
/// and may leave the change partly filled.
void read_attribute(Attribute &attribute, const JsonValue &object);

/// Adds the profile's object to target as "Data", memory from the document.
void write_profile(const Profile &profile, JsonValue &target, JsonDocument &document);
/// Adds the entity's members to target, memory from the document.
void write_entity(const Entity &entity, JsonValue &target, JsonDocument &document);
/// Adds the change's members to target, memory from the document.
void write_attribute(const Attribute &attribute, JsonValue &target, JsonDocument &document);

/// [{"Key","Value"}...] in key order, texts by reference, memory from the
/// document.
JsonValue key_value_array(const AttributeMap &entries, JsonDocument &document);
/// Copies every string member of an object into entries, replacing a value
/// already there (a later member of the same name replaces an earlier one);
/// members of another type are skipped.
void read_string_members(AttributeMap &entries, const JsonValue &object);

/// Appends one record per element of list, each filled by read; the reader's
/// exception stops the read and the records before it stay (the one it
/// failed on is dropped).
template <class Record>
void read_records(larkspur::vector<Record> &records, const JsonValue &list, void (*read)(Record &, const JsonValue &)) {
	// Room for the leading run of objects, the elements that can make records:
	// no moves while the list grows, and no room for elements that cannot.
	JsonValue::ConstValueIterator objects = list.Begin();
	while (objects != list.End() && objects->IsObject())
		++objects;
	records.reserve(records.size() + static_cast<size_t>(objects - list.Begin()));
	for (JsonValue::ConstValueIterator it = list.Begin(); it != list.End(); ++it) {
		records.emplace_back();
		try {
			read(records.back(), *it);
		} catch (...) {
			records.pop_back();
			throw;
		}
	}
}

/// An array of one object per record, each filled by write; memory from the
/// document.
template <class Record>
JsonValue write_records(const larkspur::vector<Record> &records,
                        void (*write)(const Record &, JsonValue &, JsonDocument &), JsonDocument &document) {
	JsonValue list(rapidjson::kArrayType);
	list.Reserve(static_cast<rapidjson::SizeType>(records.size()), document.GetAllocator());
	for (const Record &record : records) {
		JsonValue object(rapidjson::kObjectType);
		write(record, object, document);
		list.PushBack(object, document.GetAllocator());
	}
	return list;
}

} // namespace larkspur
