// Profiles, entities and attribute changes against their JSON forms: what
// each reader accepts, which malformed input throws which text, and the exact
// text each writer produces.
#include "larkspur/model.h"
#include "larkspur/tests/messages/support.h"

#include <map>
#include <utility>
#include <vector>

using lk_test::failure_of;
using lk_test::std_map;
using lk_test::str;

namespace {

// Drives the record readers and writers with small JSON texts and compares fields, failure texts
// and written output. In the table tests each case goes through read_json, which parses the text,
// runs one reader and hands back the exception text, with "" meaning success; only successful
// cases go on to field checks. Writers fill an object document that is then compared as compact
// text or handed to the matching reader for a round trip. Attribute lists are compared in order
// with duplicates kept, attribute maps by key. The fixture puts the library over a fresh tracking
// allocator for each test, so library objects have to be locals of the test body.
typedef std::map<std::string, std::string> Attrs;
typedef std::vector<std::pair<std::string, std::string>> AttrList;

// Returns the reader's failure text, or "" when it succeeds. The scratch document is destroyed on
// return, before the caller looks at record, so whatever the reader stored must not point into the
// document. A text that does not parse is reported by the EXPECT, but the reader still runs.
template <class Record, class Reader> std::string read_json(Record &record, const char *json, Reader reader) {
	larkspur::JsonScratch scratch;
	EXPECT_TRUE(scratch.parse(json)) << json;
	return failure_of([&] { reader(record, scratch.document); });
}

// Keeps order and repeated keys, which std_map would lose; the entity tests rely on both.
AttrList list_of(const larkspur::vector<larkspur::EntityAttribute> &list) {
	AttrList out;
	for (const larkspur::EntityAttribute &a : list)
		out.emplace_back(str(a.Key), str(a.Value));
	return out;
}

// The document starts as an object because the writers add members to their target. It is passed
// twice: once as the value to fill and once as the document that goes with it.
template <class Writer> std::string write_json(Writer writer) {
	larkspur::JsonScratch scratch(rapidjson::kObjectType);
	writer(scratch.document, scratch.document);
	return lk_test::json_text(scratch.document);
}

// The base class initializes the library before each test and counts live blocks after shutdown. A
// record with static lifetime would still hold its blocks then and fail the count.
class ModelTest : public lk_test::LibraryTest {};

// ---------------------------------------------------------------------------
// Profiles

TEST_F(ModelTest, ReadProfile) {
	// Failure cases give only json and failure, so the remaining fields are zero-initialized and
	// name and data are null pointers. They must not be compared with a string, which is why the
	// loop skips them.
	struct Case {
		const char *json;
		const char *failure;
		int32_t id;
		const char *name;
		const char *data;
		Attrs attrs;
	};
	const char *ID = "invalid profile ID found in data";
	const char *ATTRS = "invalid profile attribute data";
	// ProfileId must be an integer that fits 64 signed bits before it is cut: 4294967297 is 2^32 +
	// 1 and leaves 1, while 2^63 is refused. Attrs may be absent or empty, but if present it must
	// be an array of objects with string Key and Value. Of two equal keys the later value stays,
	// so a=1 followed by a=2 gives a=2.
	const Case cases[] = {
	    {R"({"ProfileId":7,"Name":"n","Data":"d","Attrs":[{"Key":"b","Value":"1"},{"Key":"a","Value":"2"}]})",
	     "",
	     7,
	     "n",
	     "d",
	     {{"a", "2"}, {"b", "1"}}},
	    {R"({"ProfileId":7,"Name":"n","Data":"d","Attrs":[{"Key":"a","Value":"1"},{"Key":"a","Value":"2"}]})",
	     "",
	     7,
	     "n",
	     "d",
	     {{"a", "2"}}},
	    {R"({"ProfileId":7,"Name":"n","Data":"d"})", "", 7, "n", "d", {}},
	    {R"({"ProfileId":7,"Name":"n","Data":"d","Attrs":[]})", "", 7, "n", "d", {}},
	    // The id is cut to its low 32 bits.
	    {R"({"ProfileId":4294967297,"Name":"","Data":""})", "", 1, "", "", {}},
	    {R"({"ProfileId":-1,"Name":"","Data":""})", "", -1, "", "", {}},
	    {R"({"ProfileId":4294967295,"Name":"","Data":""})", "", -1, "", "", {}},
	    // Texts end at their first NUL.
	    {R"({"ProfileId":1,"Name":"ab\u0000cd","Data":"x\u0000","Attrs":[{"Key":"k\u0000z","Value":"v\u0000z"}]})",
	     "",
	     1,
	     "ab",
	     "x",
	     {{"k", "v"}}},
	    {R"({"ProfileId":"7","Name":"n","Data":"d"})", ID},
	    {R"({"ProfileId":7.0,"Name":"n","Data":"d"})", ID},
	    {R"({"ProfileId":9223372036854775808,"Name":"n","Data":"d"})", ID}, // beyond 64 signed bits
	    {R"({"Name":"n","Data":"d"})", ID},
	    {R"([{"ProfileId":7,"Name":"n","Data":"d"}])", ID}, // not an object at all
	    {R"({"ProfileId":7,"Data":"d"})", "invalid profile name found in data"},
	    {R"({"ProfileId":7,"Name":3,"Data":"d"})", "invalid profile name found in data"},
	    {R"({"ProfileId":7,"Name":"n"})", "invalid profile data"},
	    {R"({"ProfileId":7,"Name":"n","Data":null})", "invalid profile data"},
	    {R"({"ProfileId":7,"Name":"n","Data":"d","Attrs":{"Key":"a","Value":"1"}})", ATTRS},
	    {R"({"ProfileId":7,"Name":"n","Data":"d","Attrs":[1]})", ATTRS},
	    // An element whose Key or Value is missing or not a string throws too.
	    {R"({"ProfileId":7,"Name":"n","Data":"d","Attrs":[{"Key":"a"}]})", ATTRS},
	    {R"({"ProfileId":7,"Name":"n","Data":"d","Attrs":[{"Value":"1"}]})", ATTRS},
	    {R"({"ProfileId":7,"Name":"n","Data":"d","Attrs":[{"Key":1,"Value":"1"}]})", ATTRS},
	    {R"({"ProfileId":7,"Name":"n","Data":"d","Attrs":[{"Key":"a","Value":1}]})", ATTRS},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.json);
		larkspur::Profile profile;
		// ASSERT rather than EXPECT: if a case expected to succeed throws, the profile is only
		// partly filled, and if one expected to fail succeeds, there are no expected fields to
		// compare with.
		ASSERT_EQ(read_json(profile, c.json, larkspur::read_profile), c.failure);
		if (*c.failure)
			continue;
		EXPECT_EQ(profile.ProfileId, c.id);
		EXPECT_EQ(str(profile.Name), c.name);
		EXPECT_EQ(str(profile.Data), c.data);
		EXPECT_EQ(std_map(profile.attributes), c.attrs);
	}
}

// The reader does not roll back. The id and the first attribute are stored before the element 2
// throws, so after a failure a caller can find a partly filled profile and must not take it for an
// untouched one.
TEST_F(ModelTest, ReadProfileKeepsWhatWasReadBeforeAFailure) {
	larkspur::Profile profile;
	EXPECT_EQ(read_json(profile, R"({"ProfileId":5,"Name":"n","Data":"d","Attrs":[{"Key":"a","Value":"1"},2]})",
	                    larkspur::read_profile),
	          "invalid profile attribute data");
	EXPECT_EQ(profile.ProfileId, 5);
	EXPECT_EQ(std_map(profile.attributes), (Attrs{{"a", "1"}}));
}

TEST_F(ModelTest, WriteProfile) {
	larkspur::Profile profile;
	// A default profile still writes all four members, with Attrs as an empty array instead of
	// leaving it out. The writer puts them inside a "Data" object of the target.
	EXPECT_EQ(write_json([&](larkspur::JsonValue &target, larkspur::JsonDocument &doc) {
		          larkspur::write_profile(profile, target, doc);
	          }),
	          R"({"Data":{"ProfileId":0,"Name":"","Data":"","Attrs":[]}})");

	profile.ProfileId = -2; // written as its unsigned 32 bits
	profile.Name = "Main \"one\"";
	// The explicit length of 5 is needed to get the NUL and "cd" into the string; from the bare
	// literal it would end at "ab". The writer stops at the NUL, so only "ab" appears in the
	// output.
	profile.Data = larkspur::string("ab\0cd", 5);
	// Inserted as z then a, but written as a then z, because the output follows the key order of
	// the map.
	profile.attributes["z"] = "1";
	profile.attributes["a"] = "2";
	EXPECT_EQ(write_json([&](larkspur::JsonValue &target, larkspur::JsonDocument &doc) {
		          larkspur::write_profile(profile, target, doc);
	          }),
	          R"({"Data":{"ProfileId":4294967294,"Name":"Main \"one\"","Data":"ab",)"
	          R"("Attrs":[{"Key":"a","Value":"2"},{"Key":"z","Value":"1"}]}})");
}

TEST_F(ModelTest, ProfileRoundTripThroughItsDataObject) {
	larkspur::Profile written;
	written.ProfileId = 12345;
	written.Name = "main";
	written.Data = "{\"level\":3}";
	written.attributes["gold"] = "100";
	written.attributes["class"] = "mage";
	larkspur::JsonScratch scratch(rapidjson::kObjectType);
	larkspur::write_profile(written, scratch.document, scratch.document);

	larkspur::Profile read;
	// The writer nests the profile under "Data" and the reader expects the bare profile object, so
	// the inner value is passed. Given the whole document, the reader would find no ProfileId and
	// throw.
	EXPECT_EQ(failure_of([&] { larkspur::read_profile(read, scratch.document["Data"]); }), "");
	EXPECT_EQ(read.ProfileId, written.ProfileId);
	EXPECT_EQ(read.Name, written.Name);
	EXPECT_EQ(read.Data, written.Data);
	EXPECT_EQ(read.attributes, written.attributes);
}

// ---------------------------------------------------------------------------
// Entities

TEST_F(ModelTest, ReadEntity) {
	// As with profiles, failure cases leave the later fields null or zero. The expected attributes
	// are a list and not a map, since the reader keeps repeated keys.
	struct Case {
		const char *json;
		const char *failure;
		uint64_t id;
		const char *type;
		const char *name;
		const char *data;
		int32_t oid;
		AttrList attrs;
	};
	const char *MISSING = "invalid entity json, missing EntityId";
	const char *ATTR = "malformed entity attribute";
	// Every case starts from an entity that already holds Type, Name, Data and
	// Oid, so what an absent member does shows.
	const Case cases[] = {
	    {R"({"EntityId":5,"Type":"item","Name":"sword","Data":"d","Oid":11,)"
	     R"("Attrs":[{"Key":"b","Value":"1"},{"Key":"a","Value":"2"},{"Key":"b","Value":"3"}]})",
	     "",
	     5,
	     "item",
	     "sword",
	     "d",
	     11,
	     {{"b", "1"}, {"a", "2"}, {"b", "3"}}},
	    // Absent Name and Type become empty; absent Data and Oid keep their value.
	    {R"({"EntityId":5})", "", 5, "", "", "old data", 99, {}},
	    {R"({"EntityId":4294967303})", "", 7, "", "", "old data", 99, {}},
	    {R"({"EntityId":-1,"Oid":4294967295})", "", 4294967295u, "", "", "old data", -1, {}},
	    {R"({"EntityId":18446744073709551615})", "", 4294967295u, "", "", "old data", 99, {}},
	    // Members of another type read as absent.
	    {R"({"EntityId":5,"Type":1,"Name":[],"Data":2,"Oid":"3"})", "", 5, "", "", "old data", 99, {}},
	    {R"({"EntityId":5,"Oid":3.5})", "", 5, "", "", "old data", 99, {}},
	    {R"({"EntityId":5,"Name":"a\u0000b","Attrs":[{"Key":"k\u0000x","Value":"v\u0000x"}]})",
	     "",
	     5,
	     "",
	     "a",
	     "old data",
	     99,
	     {{"k", "v"}}},
	    {R"({"Name":"n"})", MISSING},
	    {R"({"EntityId":"5"})", MISSING},
	    {R"({"EntityId":5.0})", MISSING},
	    {R"({"EntityId":null})", MISSING},
	    {R"("not an object")", MISSING},
	    {R"({"EntityId":5,"Attrs":{"Key":"a","Value":"1"}})", "invalid entity json, Attrs is not an array"},
	    {R"({"EntityId":5,"Attrs":"a"})", "invalid entity json, Attrs is not an array"},
	    {R"({"EntityId":5,"Attrs":[{"Key":"a"}]})", ATTR},
	    {R"({"EntityId":5,"Attrs":[{"Value":"1"}]})", ATTR},
	    {R"({"EntityId":5,"Attrs":[{"Key":1,"Value":"1"}]})", ATTR},
	    {R"({"EntityId":5,"Attrs":[{"Key":"a","Value":1}]})", ATTR},
	    {R"({"EntityId":5,"Attrs":[["a","1"]]})", ATTR},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.json);
		// A new entity for each case, because the reader leaves some members alone and values from
		// one case would otherwise show up in the next.
		larkspur::Entity entity;
		entity.Type = "old type";
		entity.Name = "old name";
		entity.Data = "old data";
		entity.Oid = 99;
		ASSERT_EQ(read_json(entity, c.json, larkspur::read_entity), c.failure);
		if (*c.failure)
			continue;
		EXPECT_EQ(entity.EntityId, c.id);
		EXPECT_EQ(str(entity.Type), c.type);
		EXPECT_EQ(str(entity.Name), c.name);
		EXPECT_EQ(str(entity.Data), c.data);
		EXPECT_EQ(entity.Oid, c.oid);
		EXPECT_EQ(list_of(entity.attribute_list), c.attrs);
		// The reader fills attribute_list only. Code that looks in the attributes map after a read
		// finds nothing there.
		EXPECT_TRUE(entity.attributes.empty());
	}
}

// With nothing set beforehand, the members that the reader leaves alone show their defaults: empty
// Data and an Oid of 0. The values "old data" and 99 in the table above come from the test's own
// setup.
TEST_F(ModelTest, ReadEntityOfOnlyAnIdIsOtherwiseEmpty) {
	larkspur::Entity entity;
	ASSERT_EQ(read_json(entity, R"({"EntityId":42})", larkspur::read_entity), "");
	EXPECT_EQ(entity.EntityId, 42u);
	EXPECT_TRUE(entity.Type.empty() && entity.Name.empty() && entity.Data.empty());
	EXPECT_TRUE(entity.attribute_list.empty());
	EXPECT_EQ(entity.Oid, 0);
}

// Elements are appended one at a time, so the list holds {"a","1"} when the second element throws
// for its missing Value.
TEST_F(ModelTest, ReadEntityKeepsAttributesBeforeAMalformedOne) {
	larkspur::Entity entity;
	EXPECT_EQ(
	    read_json(entity, R"({"EntityId":5,"Attrs":[{"Key":"a","Value":"1"},{"Key":"b"}]})", larkspur::read_entity),
	    "malformed entity attribute");
	EXPECT_EQ(list_of(entity.attribute_list), (AttrList{{"a", "1"}}));
}

TEST_F(ModelTest, WriteEntity) {
	larkspur::Entity entity;
	// Captures entity by reference, so the same lambda writes the default entity first and the
	// filled one later.
	auto write = [&](larkspur::JsonValue &target, larkspur::JsonDocument &doc) {
		larkspur::write_entity(entity, target, doc);
	};
	EXPECT_EQ(write_json(write), R"({"EntityId":0,"Name":"","Data":"","Type":"","Oid":0,"Attrs":[]})");

	// 0x100000005 is 2^32 + 5, so the text shows 5.
	entity.EntityId = 0x100000005ull; // only the low 32 bits go out
	entity.Type = "item";
	entity.Name = "sword";
	entity.Data = "line\nbreak";
	entity.Oid = -1;
	entity.attributes["trait"] = "sharp";
	entity.attributes["colour"] = "red";
	// The writer takes Attrs from the attributes map alone. An entity that was read has its
	// attributes in this list, so writing it straight back would lose them unless they are copied
	// to the map first.
	entity.attribute_list.push_back(larkspur::EntityAttribute{"ignored", "by the writer"});
	EXPECT_EQ(write_json(write), R"({"EntityId":5,"Name":"sword","Data":"line\nbreak","Type":"item",)"
	                             R"("Oid":4294967295,"Attrs":[{"Key":"colour","Value":"red"},)"
	                             R"({"Key":"trait","Value":"sharp"}]})");
}

// Writing uses the map and reading fills the list, so the attributes come back in key order,
// armour before weapon, whatever order they were inserted in. The id 4000000000 is above the
// signed 32-bit maximum but fits 32 unsigned bits, so it would come back changed if any step
// treated it as signed.
TEST_F(ModelTest, EntityRoundTripTurnsTheAttributeMapIntoTheList) {
	larkspur::Entity written;
	written.EntityId = 4000000000u;
	written.Type = "slot";
	written.Name = "loadout";
	written.Data = "x";
	written.Oid = 12;
	written.attributes["weapon"] = "1001";
	written.attributes["armour"] = "1002";
	larkspur::JsonScratch scratch(rapidjson::kObjectType);
	larkspur::write_entity(written, scratch.document, scratch.document);

	larkspur::Entity read;
	// Entity members sit directly in the target, without the "Data" wrapper of a profile, so the
	// document itself is read.
	ASSERT_EQ(failure_of([&] { larkspur::read_entity(read, scratch.document); }), "");
	EXPECT_EQ(read.EntityId, written.EntityId);
	EXPECT_EQ(read.Type, written.Type);
	EXPECT_EQ(read.Name, written.Name);
	EXPECT_EQ(read.Data, written.Data);
	EXPECT_EQ(read.Oid, written.Oid);
	EXPECT_EQ(list_of(read.attribute_list), (AttrList{{"armour", "1002"}, {"weapon", "1001"}}));
}

TEST_F(ModelTest, EntityAttributeValueReaders) {
	struct Case {
		const char *value;
		bool as_bool;
		int as_int;
		double as_float;
	};
	// Only exact spellings read as false: "False" and "nO" are true, and so are the empty text and
	// "00". The numeric readers take the leading number and ignore the rest, giving 0 when there
	// is none. They can disagree: "1e3" is 1 as an integer, where reading stops at the e, but 1000
	// as a float.
	const Case cases[] = {
	    {"No", false, 0, 0},     {"no", false, 0, 0},      {"NO", false, 0, 0}, {"FALSE", false, 0, 0},
	    {"false", false, 0, 0},  {"0", false, 0, 0},       {"nO", true, 0, 0},  {"False", true, 0, 0},
	    {"fAlSe", true, 0, 0},   {"", true, 0, 0},         {"00", true, 0, 0},  {"false ", true, 0, 0},
	    {"12abc", true, 12, 12}, {"-3", true, -3, -3},     {"abc", true, 0, 0}, {"2.5x", true, 2, 2.5},
	    {" 7", true, 7, 7},      {"1e3", true, 1, 1000.0}, {"yes", true, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		larkspur::EntityAttribute attribute;
		attribute.Value = c.value;
		EXPECT_EQ(attribute.as_bool(), c.as_bool);
		EXPECT_EQ(attribute.as_int(), c.as_int);
		EXPECT_DOUBLE_EQ(attribute.as_float(), c.as_float);
	}
}

// ---------------------------------------------------------------------------
// Attribute changes

TEST_F(ModelTest, ReadAttribute) {
	// The expected oid, iid and id are signed 32-bit, matching how the reader cuts wider integers:
	// 4294967295 becomes -1 and 4294967296, which is 2^32, becomes 0.
	struct Case {
		const char *json;
		const char *failure;
		const char *key;
		const char *value;
		int32_t oid, iid, id;
	};
	const char *KEY = "invalid attribute definition, missing or malformed Key";
	// Every case starts from a change holding Value "old", Oid 1, Iid 2, Id 3.
	const Case cases[] = {
	    {R"({"Key":"k","Value":"v","Oid":10,"Iid":11,"Id":12})", "", "k", "v", 10, 11, 12},
	    {R"({"Key":"k"})", "", "k", "old", 1, 2, 3},
	    {R"({"Key":"k","Oid":4294967295,"Iid":-2,"Id":4294967296})", "", "k", "old", -1, -2, 0},
	    // Members of another type read as absent.
	    {R"({"Key":"k","Value":5,"Oid":"10","Iid":1.5,"Id":null})", "", "k", "old", 1, 2, 3},
	    {R"({"Key":"k\u0000x","Value":"v\u0000x"})", "", "k", "v", 1, 2, 3},
	    {R"({"Value":"v"})", KEY},
	    {R"({"Key":"","Value":"v"})", KEY},
	    {R"({"Key":"\u0000k","Value":"v"})", KEY},
	    {R"({"Key":7,"Value":"v"})", KEY},
	    {R"([{"Key":"k"}])", KEY},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.json);
		// Filled with distinct values so that a member written to the wrong field, or reset when
		// it should be kept, shows in the checks below.
		larkspur::Attribute attribute;
		attribute.Value = "old";
		attribute.Oid = 1;
		attribute.Iid = 2;
		attribute.Id = 3;
		ASSERT_EQ(read_json(attribute, c.json, larkspur::read_attribute), c.failure);
		if (*c.failure)
			continue;
		EXPECT_EQ(str(attribute.Key), c.key);
		EXPECT_EQ(str(attribute.Value), c.value);
		EXPECT_EQ(attribute.Oid, c.oid);
		EXPECT_EQ(attribute.Iid, c.iid);
		EXPECT_EQ(attribute.Id, c.id);
	}
}

// Id 0 is still written, not left out as a default. The -5 stays -5 here, where write_entity would
// put out an unsigned Oid; the readers cut to 32 bits, so either form comes back as the same
// signed number.
TEST_F(ModelTest, WriteAttributeAndReadItBack) {
	larkspur::Attribute written;
	written.Oid = -5; // signed on the wire, unlike an entity's ids
	written.Iid = 13;
	written.Id = 0;
	written.Key = "equipped";
	written.Value = "1001";
	larkspur::JsonScratch scratch(rapidjson::kObjectType);
	larkspur::write_attribute(written, scratch.document, scratch.document);
	EXPECT_EQ(lk_test::json_text(scratch.document), R"({"Key":"equipped","Value":"1001","Oid":-5,"Iid":13,"Id":0})");

	larkspur::Attribute read;
	ASSERT_EQ(failure_of([&] { larkspur::read_attribute(read, scratch.document); }), "");
	EXPECT_EQ(read.Key, written.Key);
	EXPECT_EQ(read.Value, written.Value);
	EXPECT_EQ(read.Oid, written.Oid);
	EXPECT_EQ(read.Iid, written.Iid);
	EXPECT_EQ(read.Id, written.Id);
}

// ---------------------------------------------------------------------------
// Member look-ups and string maps

TEST_F(ModelTest, OfARepeatedMemberNameTheFirstCountsInAnyMemberOrder) {
	const char *MISSING = "invalid entity json, missing EntityId";
	// The cases start from a default entity, so an expected "" or 0 means that the member was not
	// read.
	struct EntityCase {
		const char *json;
		const char *failure;
		uint64_t id;
		const char *name, *type, *data;
		int32_t oid;
		// The first member of a name decides even when its type is wrong: "Name":1 followed by
		// "Name":"b" gives an empty name, not "b". For a required member this means a failure, as
		// with "EntityId":"5" before "EntityId":5. The same holds for Key and Value inside an
		// attribute.
		AttrList attrs;
	} entities[] = {
	    // Members in the reverse of the written order.
	    {R"({"Attrs":[{"Value":"1","Key":"a"}],"Oid":3,"Type":"t","Data":"d","Name":"n","EntityId":1})",
	     "",
	     1,
	     "n",
	     "t",
	     "d",
	     3,
	     {{"a", "1"}}},
	    {R"({"EntityId":5,"EntityId":6,"Name":"a","Name":"b","Oid":1,"Oid":2,"Data":"x","Data":"y"})",
	     "",
	     5,
	     "a",
	     "",
	     "x",
	     1,
	     {}},
	    {R"({"EntityId":5,"Name":1,"Name":"b","Data":2,"Data":"y"})", "", 5, "", "", "", 0, {}},
	    {R"({"EntityId":5,"Attrs":[{"Key":"a","Key":"b","Value":"1","Value":"2"}],"Attrs":7})",
	     "",
	     5,
	     "",
	     "",
	     "",
	     0,
	     {{"a", "1"}}},
	    {R"({"EntityId":"5","EntityId":5})", MISSING},
	    {R"({"EntityId":5,"Attrs":7,"Attrs":[]})", "invalid entity json, Attrs is not an array"},
	    {R"({"EntityId":5,"Attrs":[{"Key":1,"Key":"a","Value":"1"}]})", "malformed entity attribute"},
	    // The id is checked first, wherever it stands.
	    {R"({"Attrs":7,"Name":"n"})", MISSING},
	};
	for (const EntityCase &c : entities) {
		SCOPED_TRACE(c.json);
		larkspur::Entity entity;
		ASSERT_EQ(read_json(entity, c.json, larkspur::read_entity), c.failure);
		if (*c.failure)
			continue;
		EXPECT_EQ(entity.EntityId, c.id);
		EXPECT_EQ(str(entity.Name), c.name);
		EXPECT_EQ(str(entity.Type), c.type);
		EXPECT_EQ(str(entity.Data), c.data);
		EXPECT_EQ(entity.Oid, c.oid);
		EXPECT_EQ(list_of(entity.attribute_list), c.attrs);
	}

	larkspur::Attribute attribute;
	ASSERT_EQ(read_json(attribute, R"({"Id":3,"Value":"v","Value":"w","Key":"k","Key":"j","Id":4})",
	                    larkspur::read_attribute),
	          "");
	EXPECT_EQ(str(attribute.Key), "k");
	EXPECT_EQ(str(attribute.Value), "v");
	EXPECT_EQ(attribute.Id, 3);
	// Reuses the attribute filled above, whose Key is already "k". The reader still throws, so an
	// earlier key does not stand in for a missing one.
	EXPECT_EQ(read_json(attribute, R"({"Key":"","Key":"k"})", larkspur::read_attribute),
	          "invalid attribute definition, missing or malformed Key");

	larkspur::Profile profile;
	// The first ProfileId is a string, so the read fails although a usable number follows. The
	// same profile is then read again successfully.
	EXPECT_EQ(read_json(profile, R"({"ProfileId":"1","ProfileId":1,"Name":"n","Data":"d"})", larkspur::read_profile),
	          "invalid profile ID found in data");
	ASSERT_EQ(read_json(profile, R"({"Data":"d","Name":"n","Name":"m","ProfileId":2})", larkspur::read_profile), "");
	EXPECT_EQ(str(profile.Name), "n");
}

// The string members of an object against filling the map member by member,
// the later of two equal names replacing the earlier.
TEST_F(ModelTest, StringMembersFillTheMapAsMemberByMemberWould) {
	// Values are raw JSON, so a string value has to bring its own quotes; names get quotes here,
	// but their escapes pass through untouched. A length above 1 means a member already follows
	// the brace, so a comma is due.
	auto object_of = [](const std::vector<std::pair<std::string, std::string>> &members) {
		std::string json = "{";
		for (const auto &m : members)
			json += (json.size() > 1 ? "," : "") + ("\"" + m.first + "\":" + m.second);
		return json + "}";
	};
	std::vector<std::pair<std::string, std::string>> shared_prefix, equal_heads;
	for (int i = 0; i < 300; ++i) {
		// 7919 and 300 share no factor, so i = 0 to 299 yields each number below 300 exactly once,
		// in scattered order: 0, 119, 238, 57 and so on. The keys are thus distinct but not
		// sorted.
		std::string n = std::to_string(i * 7919 % 300);
		shared_prefix.emplace_back("a_long_prefix_all_keys_share_" + n, "\"v" + n + "\"");
	}
	// Keys alike in the first 8 bytes after their shared prefix, apart later.
	for (const char *tail : {"Z", "A", "", "AA", "A", "B\\u0000x", "B"})
		equal_heads.emplace_back(std::string("k12345678") + tail, "\"" + std::to_string(equal_heads.size()) + "\"");
	equal_heads.emplace_back("k", "\"short\"");
	equal_heads.emplace_back("j", "\"other\"");
	// Covers an empty object, keys that are prefixes of one another, an empty key, keys that
	// become equal once cut at a NUL, and bytes above 0x7f, which sort differently as signed and
	// unsigned characters.
	const std::vector<std::pair<std::string, std::string>> cases[] = {
	    {},
	    {{"only", "\"1\""}},
	    {{"b", "\"1\""}, {"a", "\"2\""}, {"b", "\"3\""}, {"a", "\"4\""}, {"b", "\"5\""}},
	    {{"ab", "\"1\""}, {"abc", "\"2\""}, {"a", "\"3\""}, {"", "\"4\""}, {"abc", "\"5\""}},
	    {{"k\\u0000x", "\"1\""}, {"k", "\"2\""}, {"k\\u0000y", "\"3\""}, {"kk", "\"4\""}},
	    {{"\xc3\xa9", "\"1\""}, {"Z", "\"2\""}, {"a", "\"3\""}, {"\x7f", "\"4\""}},
	    {{"n", "1"}, {"o", "{}"}, {"s", "\"v\""}, {"z", "null"}, {"s", "[]"}, {"t", "\"a\\u0000b\""}},
	    shared_prefix,
	    equal_heads,
	};
	for (const auto &members : cases) {
		const std::string json = object_of(members);
		// Shortened because the object with 300 members would swamp the failure output.
		SCOPED_TRACE(json.substr(0, 120));
		for (bool prefilled : {false, true}) {
			larkspur::JsonScratch scratch;
			ASSERT_TRUE(scratch.parse(json.c_str()));
			larkspur::AttributeMap entries;
			Attrs expected;
			// "a", "k" and "s" occur in some of the cases and must be overwritten there; "kept"
			// occurs in none and must survive.
			if (prefilled) {
				for (const char *key : {"a", "k", "kept", "s"}) {
					entries[key] = "before";
					expected[key] = "before";
				}
			}
			// Built from the parsed document so that escapes are already decoded. Assigning
			// through a plain C string also cuts names and values at their first NUL, as the
			// library is expected to do.
			for (auto it = scratch.document.MemberBegin(); it != scratch.document.MemberEnd(); ++it) {
				if (it->value.IsString())
					expected[it->name.GetString()] = it->value.GetString();
			}
			larkspur::read_string_members(entries, scratch.document);
			EXPECT_EQ(std_map(entries), expected) << (prefilled ? "into a filled map" : "into an empty map");
		}
	}
}

} // namespace
