// JSON readers and writers of profiles, entities and attribute changes. Every
// value is type-checked before it is read: input comes from the network.
#include "larkspur/model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

namespace larkspur {
namespace {

bool is_integer(const JsonValue *value) { return value && (value->IsInt64() || value->IsUint64()); }
bool is_string(const JsonValue *value) { return value && value->IsString(); }

// The optional "Attrs" list of a record: each element must carry a string Key
// and a string Value, which add receives (as JSON strings) in list order.
template <class Add> void read_attrs(const JsonValue *attrs, const char *not_an_array, const char *malformed, Add add) {
	if (!attrs)
		return;
	if (!attrs->IsArray())
		throw LarkspurCustomException(not_an_array);
	static const JsonName NAMES[] = {json_name("Key"), json_name("Value")};
	for (JsonValue::ConstValueIterator it = attrs->Begin(); it != attrs->End(); ++it) {
		const JsonValue *pair[2];
		json_first_members(*it, NAMES, pair);
		if (!is_string(pair[0]) || !is_string(pair[1]))
			throw LarkspurCustomException(malformed);
		add(*pair[0], *pair[1]);
	}
}

// A string member of an object, as the map takes it: the key and the value
// each up to its first NUL.
struct StringMember {
	const char *key;
	size_t key_length;
	const char *value;
	size_t value_length;
};

// A member's place in key order: the 8 bytes of its key after the prefix all
// keys share (big-endian, zero-padded; keys hold no NUL, so a shorter key
// sorts first) and its position in the object.
struct KeySlot {
	uint64_t head;
	size_t position;
};

size_t common_prefix(const char *a, size_t a_length, const char *b, size_t b_length) {
	size_t n = a_length < b_length ? a_length : b_length, i = 0;
	while (i < n && a[i] == b[i])
		++i;
	return i;
}

uint64_t head_at(const StringMember &m, size_t prefix) {
	uint64_t head = 0;
	for (size_t i = prefix; i < prefix + 8; ++i)
		head = (head << 8) | (i < m.key_length ? static_cast<unsigned char>(m.key[i]) : 0u);
	return head;
}

// Stable radix sort on the heads, one pass per byte in which they differ: a
// linear pass where a comparison sort of keys sharing a long prefix would
// compare those bytes over and over. Equal heads stay in object order.
void sort_by_head(larkspur::vector<KeySlot> &slots) {
	size_t counts[8][256] = {};
	for (const KeySlot &slot : slots)
		for (unsigned b = 0; b < 8; ++b)
			++counts[b][(slot.head >> (8 * b)) & 0xff];
	larkspur::vector<KeySlot> sorted(slots.size());
	for (unsigned b = 0; b < 8; ++b) {
		size_t *count = counts[b];
		if (count[(slots[0].head >> (8 * b)) & 0xff] == slots.size())
			continue; // every head has this byte
		size_t total = 0;
		for (size_t &n : counts[b]) {
			size_t here = n;
			n = total;
			total += here;
		}
		for (const KeySlot &slot : slots)
			sorted[count[(slot.head >> (8 * b)) & 0xff]++] = slot;
		slots.swap(sorted);
	}
}

// Key order of two members whose heads are equal: the bytes after the head,
// then the length, then the position.
bool tail_before(const StringMember &a, size_t a_position, const StringMember &b, size_t b_position, size_t skip) {
	if (a.key_length > skip && b.key_length > skip) {
		size_t n = (a.key_length < b.key_length ? a.key_length : b.key_length) - skip;
		if (int c = memcmp(a.key + skip, b.key + skip, n))
			return c < 0;
	}
	if (a.key_length != b.key_length)
		return a.key_length < b.key_length;
	return a_position < b_position;
}

bool same_key(const StringMember &a, const StringMember &b) {
	return a.key_length == b.key_length && memcmp(a.key, b.key, a.key_length) == 0;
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
	enum { ID, NAME, DATA, ATTRS, COUNT };
	static const JsonName NAMES[COUNT] = {json_name("ProfileId"), json_name("Name"), json_name("Data"),
	                                      json_name("Attrs")};
	const JsonValue *member[COUNT];
	json_first_members(object, NAMES, member);

	if (!member[ID] || !member[ID]->IsInt64())
		throw LarkspurCustomException("invalid profile ID found in data");
	profile.ProfileId = static_cast<int32_t>(static_cast<uint32_t>(member[ID]->GetInt64()));

	if (!is_string(member[NAME]))
		throw LarkspurCustomException("invalid profile name found in data");
	json_take_text(profile.Name, *member[NAME]);

	if (!is_string(member[DATA]))
		throw LarkspurCustomException("invalid profile data");
	json_take_text(profile.Data, *member[DATA]);

	read_attrs(member[ATTRS], "invalid profile attribute data", "invalid profile attribute data",
	           [&](const JsonValue &key, const JsonValue &value) {
		           json_take_text(profile.attributes[larkspur::string(key.GetString(), json_text_length(key))], value);
	           });
}

void read_entity(Entity &entity, const JsonValue &object) {
	// In the order the service (and write_entity) writes them.
	enum { ID, NAME, DATA, TYPE, OID, ATTRS, COUNT };
	static const JsonName NAMES[COUNT] = {json_name("EntityId"), json_name("Name"), json_name("Data"),
	                                      json_name("Type"),     json_name("Oid"),  json_name("Attrs")};
	const JsonValue *member[COUNT];
	json_first_members(object, NAMES, member);

	if (!is_integer(member[ID]))
		throw LarkspurCustomException("invalid entity json, missing EntityId");
	entity.EntityId = json_low32(*member[ID]);

	if (is_string(member[NAME]))
		json_take_text(entity.Name, *member[NAME]);
	else
		entity.Name.clear();
	if (is_string(member[TYPE]))
		json_take_text(entity.Type, *member[TYPE]);
	else
		entity.Type.clear();
	if (is_string(member[DATA]))
		json_take_text(entity.Data, *member[DATA]);
	if (is_integer(member[OID]))
		entity.Oid = static_cast<int32_t>(json_low32(*member[OID]));

	if (member[ATTRS] && member[ATTRS]->IsArray())
		entity.attribute_list.reserve(entity.attribute_list.size() + member[ATTRS]->Size());
	read_attrs(member[ATTRS], "invalid entity json, Attrs is not an array", "malformed entity attribute",
	           [&](const JsonValue &key, const JsonValue &value) {
		           entity.attribute_list.emplace_back();
		           EntityAttribute &attribute = entity.attribute_list.back();
		           json_take_text(attribute.Key, key);
		           json_take_text(attribute.Value, value);
	           });
}

void read_attribute(Attribute &attribute, const JsonValue &object) {
	enum { KEY, VALUE, OID, IID, ID, COUNT };
	static const JsonName NAMES[COUNT] = {json_name("Key"), json_name("Value"), json_name("Oid"), json_name("Iid"),
	                                      json_name("Id")};
	const JsonValue *member[COUNT];
	json_first_members(object, NAMES, member);

	// The length check is on the text up to its first NUL: that is all we keep.
	if (!is_string(member[KEY]) || member[KEY]->GetString()[0] == '\0')
		throw LarkspurCustomException("invalid attribute definition, missing or malformed Key");
	json_take_text(attribute.Key, *member[KEY]);
	if (is_string(member[VALUE]))
		json_take_text(attribute.Value, *member[VALUE]);
	if (is_integer(member[OID]))
		attribute.Oid = static_cast<int32_t>(json_low32(*member[OID]));
	if (is_integer(member[IID]))
		attribute.Iid = static_cast<int32_t>(json_low32(*member[IID]));
	if (is_integer(member[ID]))
		attribute.Id = static_cast<int32_t>(json_low32(*member[ID]));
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
	// One insertion per member would cost a tree search of byte comparisons
	// each; instead the members are put in key order once and go in with an
	// end hint.
	larkspur::vector<StringMember> members;
	members.reserve(object.MemberCount());
	for (JsonValue::ConstMemberIterator it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
		if (it->value.IsString())
			members.push_back(StringMember{it->name.GetString(), json_text_length(it->name), it->value.GetString(),
			                               json_text_length(it->value)});
	}
	if (members.empty())
		return;
	size_t prefix = members[0].key_length;
	for (const StringMember &m : members)
		prefix = common_prefix(members[0].key, prefix, m.key, m.key_length);
	larkspur::vector<KeySlot> order(members.size());
	for (size_t i = 0; i < members.size(); ++i)
		order[i] = KeySlot{head_at(members[i], prefix), i};
	sort_by_head(order);
	const size_t skip = prefix + 8;
	for (size_t run = 0, end; run < order.size(); run = end) {
		for (end = run + 1; end < order.size() && order[end].head == order[run].head;)
			++end;
		if (end - run > 1) {
			std::sort(order.begin() + static_cast<std::ptrdiff_t>(run),
			          order.begin() + static_cast<std::ptrdiff_t>(end), [&](const KeySlot &a, const KeySlot &b) {
				          return tail_before(members[a.position], a.position, members[b.position], b.position, skip);
			          });
		}
	}
	// A later member of the same name replaces an earlier one: of each run of
	// equal keys (in object order) the last one counts.
	const bool fresh = entries.empty();
	for (size_t i = 0; i < order.size(); ++i) {
		const StringMember &m = members[order[i].position];
		if (i + 1 < order.size() && order[i + 1].head == order[i].head && same_key(m, members[order[i + 1].position]))
			continue;
		if (fresh) {
			entries.emplace_hint(entries.end(), std::piecewise_construct, std::forward_as_tuple(m.key, m.key_length),
			                     std::forward_as_tuple(m.value, m.value_length));
		} else {
			entries[larkspur::string(m.key, m.key_length)].assign(m.value, m.value_length);
		}
	}
}

} // namespace larkspur
