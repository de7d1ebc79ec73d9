// The data and script messages through the whole codec: the commit body's
// exact text, script parameters in key order, entity lists where the service
// puts them, and script replies that fail part-way.
#include "larkspur/message/data.h"
#include "larkspur/tests/messages/support.h"

#include <map>
#include <vector>

using lk_test::body;
using lk_test::failure_of;
using lk_test::OK;
using lk_test::parse;
using lk_test::serialized;
using lk_test::std_map;
using lk_test::str;

namespace {

// Builds an entity in memory for the writing tests. Type is fixed to "item", while Data and the
// attributes stay at their defaults, which is why the expected texts show "Data":"" and, unless a
// test adds one, "Attrs":[].
larkspur::Entity entity(uint64_t id, const char *name, int32_t oid = 0) {
	larkspur::Entity e;
	e.EntityId = id;
	e.Type = "item";
	e.Name = name;
	e.Oid = oid;
	return e;
}

// Builds one attribute record for the commit lists. Id is left at its default, so each expected
// text ends such a record with "Id":0.
larkspur::Attribute change(int32_t oid, int32_t iid, const char *key, const char *value) {
	larkspur::Attribute a;
	a.Oid = oid;
	a.Iid = iid;
	a.Key = key;
	a.Value = value;
	return a;
}

// Reduces a list to its ids in list order, so one comparison checks the count, the order and where
// a failed read stopped.
std::vector<uint64_t> ids_of(const larkspur::vector<larkspur::Entity> &entities) {
	std::vector<uint64_t> ids;
	for (const larkspur::Entity &e : entities)
		ids.push_back(e.EntityId);
	return ids;
}

// The same reduction for attributes. Order and repeated keys are kept, so a list cut short by a
// bad attribute shows exactly which ones were stored.
std::vector<std::string> keys_of(const larkspur::vector<larkspur::Attribute> &attributes) {
	std::vector<std::string> keys;
	for (const larkspur::Attribute &a : attributes)
		keys.push_back(str(a.Key));
	return keys;
}

// Adds nothing to LibraryTest. It gives these tests their own suite name while they run with the
// shared set-up.
class DataMessagesTest : public lk_test::LibraryTest {};

// The commit request and its reply share id 19, so the id alone does not tell the two apart. The
// script pair uses 20 and 21.
TEST_F(DataMessagesTest, TypeIds) {
	EXPECT_EQ(larkspur::message::GetEntitiesResponse().type_id, 16);
	EXPECT_EQ(larkspur::message::CommitDataRequest().type_id, 19);
	EXPECT_EQ(larkspur::message::CommitResponse().type_id, 19);
	EXPECT_EQ(larkspur::message::ScriptRequest().type_id, 20);
	EXPECT_EQ(larkspur::message::ScriptResponse().type_id, 21);
}

// ---------------------------------------------------------------------------
// Entity lists

TEST_F(DataMessagesTest, GetEntitiesResponseReading) {
	// An empty failure means the read succeeds. The ids are what the list holds afterwards, on
	// failure too.
	struct Case {
		std::string body;
		const char *failure;
		std::vector<uint64_t> ids;
	};
	// This entity carries an attribute and the next one has none, so both forms of input are
	// covered.
	const std::string e1 = R"({"EntityId":1,"Type":"item","Name":"a","Attrs":[{"Key":"k","Value":"v"}]})";
	// The id is 2^32 + 2. The rows expect it back as 2, because only the low 32 bits survive the
	// read.
	const std::string e2 = R"({"EntityId":4294967298,"Type":"stat","Name":"b","Data":"d","Oid":10})";
	const Case cases[] = {
	    {R"({"Result":{"Code":0}})", "", {}},
	    {body(R"("Entities":[])"), "", {}},
	    {body(R"("Entities":[)" + e1 + "," + e2 + "]"), "", {1, 2}},
	    {body(R"("Data":{"Entities":[)" + e1 + "]}"), "", {}}, // only the top level is read
	    {body(R"("Entities":)" + e1), "", {}},                 // not an array: absent
	    {body(R"("Entities":[)" + e1 + R"(,{"Name":"no id"},)" + e2 + "]"),
	     "invalid entity json, missing EntityId",
	     {1}},
	    {body(R"("Entities":[)" + e1 + R"(,{"EntityId":3,"Attrs":{}}])"),
	     "invalid entity json, Attrs is not an array",
	     {1}},
	    {body(R"("Entities":[)" + e1 + "," + e2 + R"(,7,)" + e1 + "]"),
	     "invalid entity json, missing EntityId",
	     {1, 2}},
	    {body(R"("Entities":[5,)" + e1 + "]"), "invalid entity json, missing EntityId", {}},
	    {body(R"("Entities":7,"Entities":[)" + e1 + "]"), "", {}}, // the first of the name counts
	};
	for (const Case &c : cases) {
		// All rows run through the same lines, so the body is added to the failure message to tell
		// which one broke.
		SCOPED_TRACE(c.body);
		larkspur::message::GetEntitiesResponse response;
		// EXPECT rather than ASSERT, so that the ids are compared after a failed read as well.
		// With e1, an entity without id, then e2, the list is {1}: reading stops at the bad one
		// and e2 is not reached.
		EXPECT_EQ(parse(response, c.body), c.failure);
		EXPECT_EQ(ids_of(response.Entities), c.ids);
		// Each row that expects two ids lists e1 and then e2, including the one that fails on the
		// later 7, so these checks fit all of them.
		if (c.ids.size() == 2) {
			EXPECT_EQ(str(response.Entities[0].attribute_list.at(0).Value), "v");
			EXPECT_EQ(str(response.Entities[1].Type), "stat");
			EXPECT_EQ(response.Entities[1].Oid, 10);
		}
	}
}

TEST_F(DataMessagesTest, GetEntitiesResponseRoundTrip) {
	larkspur::message::GetEntitiesResponse written;
	written.Entities.push_back(entity(7, "sword", 10));
	// The writer takes Attrs from the attributes map, but the reader is checked through
	// attribute_list below. The two members are separate, so code that reads an entity back must
	// look in the list.
	written.Entities.back().attributes["trait"] = "sharp";
	// The largest id that fits in 32 bits. It comes back unchanged, where a larger one would lose
	// its upper bits.
	written.Entities.push_back(entity(4294967295u, "shield"));
	EXPECT_EQ(serialized(written),
	          body(R"("Entities":[{"EntityId":7,"Name":"sword","Data":"","Type":"item","Oid":10,)"
	               R"("Attrs":[{"Key":"trait","Value":"sharp"}]},)"
	               R"({"EntityId":4294967295,"Name":"shield","Data":"","Type":"item","Oid":0,"Attrs":[]}])"));

	larkspur::message::GetEntitiesResponse read;
	ASSERT_EQ(parse(read, serialized(written)), "");
	// Stops the test on a mismatch, since the lines below index the first entity. Comparing ids
	// also proves that both entities arrived in order.
	ASSERT_EQ(ids_of(read.Entities), ids_of(written.Entities));
	EXPECT_EQ(read.Entities[0].Name, written.Entities[0].Name);
	EXPECT_EQ(read.Entities[0].Oid, 10);
	ASSERT_EQ(read.Entities[0].attribute_list.size(), 1u);
	EXPECT_EQ(str(read.Entities[0].attribute_list[0].Key), "trait");
}

TEST_F(DataMessagesTest, CommitResponseReading) {
	// The reply nests its entities in "Created". An Entities member that is not an array is an
	// error here, "Malformed json", whereas GetEntitiesResponse takes the same mistake as an
	// absent list.
	struct Case {
		std::string body;
		const char *failure;
		std::vector<uint64_t> ids;
	};
	const Case cases[] = {
	    {R"({"Result":{"Code":0}})", "", {}},
	    {body(R"("Created":{})"), "", {}},
	    {body(R"("Created":{"Entities":[{"EntityId":5001,"Oid":10},{"EntityId":5002}]})"), "", {5001, 5002}},
	    {body(R"("Created":{"Entities":{"EntityId":5001}})"), "Malformed json", {}},
	    {body(R"("Created":{"Entities":"x"})"), "Malformed json", {}},
	    {body(R"("Created":[{"Entities":[{"EntityId":5001}]}])"), "", {}}, // not an object: absent
	    {body(R"("Entities":[{"EntityId":5001}])"), "", {}},               // the writer's form is not read
	    {body(R"("Created":{"Entities":[{"EntityId":5001},{"Oid":11}]})"),
	     "invalid entity json, missing EntityId",
	     {5001}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		larkspur::message::CommitResponse response;
		EXPECT_EQ(parse(response, c.body), c.failure);
		EXPECT_EQ(ids_of(response.Entities), c.ids);
	}
	// The table compares ids only, so one more read checks that Oid is filled as well.
	larkspur::message::CommitResponse response;
	ASSERT_EQ(parse(response, body(R"("Created":{"Entities":[{"EntityId":5001,"Oid":10}]})")), "");
	EXPECT_EQ(response.Entities.at(0).Oid, 10);
}

// The written form does not read back: the reader looks under "Created", so this text would give
// an empty list, as a row of the reading test shows.
TEST_F(DataMessagesTest, CommitResponseWritesItsEntitiesAtTheTopLevel) {
	larkspur::message::CommitResponse response;
	response.Entities.push_back(entity(5001, "a", 10));
	EXPECT_EQ(serialized(response),
	          body(R"("Entities":[{"EntityId":5001,"Name":"a","Data":"","Type":"item","Oid":10,"Attrs":[]}])"));
}

// ---------------------------------------------------------------------------
// The commit body

TEST_F(DataMessagesTest, CommitDataRequestText) {
	// The label goes into the failure message in place of the body, which is too long here to tell
	// the cases apart quickly.
	struct Case {
		const char *what;
		larkspur::message::CommitDataRequest request;
		std::string text;
	};
	// The cases are filled in by index, because their requests are built up step by step. A new
	// case needs this count raised before its index is used.
	std::vector<Case> cases(4);

	cases[0].what = "empty: all six arrays still go out";
	cases[0].text = body(R"("Entities":{"Create":[],"Delete":[],"Update":[],"EntityAttrs":[]},)"
	                     R"("ProfileAttrs":{"Set":[],"Delete":[]})");

	cases[1].what = "one created entity and deleted id 42";
	// A created entity goes out as a full record with EntityId 0, while a deleted one is only a
	// bare number in the array.
	cases[1].request.Created.push_back(entity(0, "sword", 10));
	cases[1].request.Deleted.push_back(42);
	cases[1].text = body(R"("Entities":{"Create":[{"EntityId":0,"Name":"sword","Data":"","Type":"item","Oid":10,)"
	                     R"("Attrs":[]}],"Delete":[42],"Update":[],"EntityAttrs":[]},)"
	                     R"("ProfileAttrs":{"Set":[],"Delete":[]})");

	cases[2].what = "deleted ids go out as unsigned 32 bits";
	// The ids are signed in memory and are written as their 32-bit pattern: -1 becomes 4294967295.
	cases[2].request.Deleted.push_back(-1);
	// The smallest 32-bit value, written as a subtraction because 2147483648 does not fit in a
	// 32-bit int, so it cannot simply be negated as one. It goes out as 2147483648.
	cases[2].request.Deleted.push_back(-2147483647 - 1);
	cases[2].text = body(R"("Entities":{"Create":[],"Delete":[4294967295,2147483648],"Update":[],"EntityAttrs":[]},)"
	                     R"("ProfileAttrs":{"Set":[],"Delete":[]})");

	cases[3].what = "every list, each in order";
	cases[3].request.Created.push_back(entity(0, "new", 11));
	// The order of filling does not matter across lists. Updated is filled before Deleted here,
	// yet "Delete" comes before "Update" in the text.
	cases[3].request.Updated.push_back(entity(5001, "old"));
	cases[3].request.Updated.back().attributes["a"] = "1";
	cases[3].request.Deleted.push_back(5002);
	// Two changes to the same key of the same entity both go out, in the order added: "1", then
	// "0". Merging or sorting them would change which value comes last.
	cases[3].request.EntityAttrs.push_back(change(5001, 0, "equipped", "1"));
	cases[3].request.EntityAttrs.push_back(change(5001, 0, "equipped", "0"));
	// A profile attribute carries its number in Iid with Oid 0, the reverse of the entity changes
	// above, which set Oid and leave Iid at 0.
	cases[3].request.ProfileAttrsSet.push_back(change(0, 12, "gold", "10"));
	// Removed profile attributes are plain keys in memory, but each is written as an object with a
	// "Key" member. "title" stays ahead of "badge", so the list is not sorted.
	cases[3].request.ProfileAttrsRemoved.push_back("title");
	cases[3].request.ProfileAttrsRemoved.push_back("badge");
	cases[3].text =
	    body(R"("Entities":{"Create":[{"EntityId":0,"Name":"new","Data":"","Type":"item","Oid":11,"Attrs":[]}],)"
	         R"("Delete":[5002],)"
	         R"("Update":[{"EntityId":5001,"Name":"old","Data":"","Type":"item","Oid":0,)"
	         R"("Attrs":[{"Key":"a","Value":"1"}]}],)"
	         R"("EntityAttrs":[{"Key":"equipped","Value":"1","Oid":5001,"Iid":0,"Id":0},)"
	         R"({"Key":"equipped","Value":"0","Oid":5001,"Iid":0,"Id":0}]},)"
	         R"("ProfileAttrs":{"Set":[{"Key":"gold","Value":"10","Oid":0,"Iid":12,"Id":0}],)"
	         R"("Delete":[{"Key":"title"},{"Key":"badge"}]})");

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(serialized(c.request), c.text);
	}
}

// The type is write-only as far as its members go. Well-formed lists are passed over without an
// error, so a successful parse says nothing about the lists being filled.
TEST_F(DataMessagesTest, CommitDataRequestReadsNothing) {
	larkspur::message::CommitDataRequest request;
	ASSERT_EQ(parse(request, body(R"("Entities":{"Create":[{"EntityId":1}],"Delete":[2]})")), "");
	EXPECT_TRUE(request.Created.empty());
	EXPECT_TRUE(request.Deleted.empty());
}

// ---------------------------------------------------------------------------
// Item-server scripts

TEST_F(DataMessagesTest, ScriptRequestWriting) {
	larkspur::message::ScriptRequest request;
	request.Script = "open_chest";
	// An empty parameter map is still written as an empty array, and "Params" comes before
	// "Script".
	EXPECT_EQ(serialized(request), body(R"("Params":[],"Script":"open_chest")"));

	// Key order is byte order: capitals before small letters, UTF-8 last.
	request.Params["b"] = "2";
	// Inserted as b, a, é, Z, and written as Z (0x5A), a (0x61), b (0x62), é (first byte 0xC3).
	request.Params["a"] = "1";
	request.Params["\xc3\xa9"] = "3";
	request.Params["Z"] = "4";
	// The two UTF-8 bytes sit in an ordinary literal between the raw ones, because a raw string
	// would keep the backslashes as text.
	EXPECT_EQ(serialized(request), body(R"("Params":[{"Key":"Z","Value":"4"},{"Key":"a","Value":"1"},)"
	                                    R"({"Key":"b","Value":"2"},{"Key":")"
	                                    "\xc3\xa9"
	                                    R"(","Value":"3"}],"Script":"open_chest")"));
}

TEST_F(DataMessagesTest, ScriptRequestReading) {
	// When Params is an object, its member names ("x", "y") are ignored and the parameter name
	// comes from each entry's "Key". A missing Value gives an empty string, and for a repeated Key
	// the later entry wins, so "1" then "2" leaves "2".
	struct Case {
		std::string body;
		std::map<std::string, std::string> params;
		const char *script;
	};
	const Case cases[] = {
	    {body(R"("Params":{"x":{"Key":"a","Value":"1"},"y":{"Key":"b"}},"Script":"s")"), {{"a", "1"}, {"b", ""}}, "s"},
	    // The writer's array form is read too.
	    {body(R"("Params":[{"Key":"a","Value":"1"},{"Key":"a","Value":"2"}],"Script":"s")"), {{"a", "2"}}, "s"},
	    // Entries without a string Key, and values of another type, are skipped.
	    {body(R"("Params":{"x":{"Value":"1"},"y":{"Key":3,"Value":"2"},"z":"k","w":{"Key":"c","Value":4}})"),
	     {{"c", ""}},
	     ""},
	    {body(R"("Params":"a","Script":7)"), {}, ""},
	    {body(""), {}, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		larkspur::message::ScriptRequest request;
		// No row fails: a Params or Script of the wrong type leaves the field empty instead of
		// raising an error.
		ASSERT_EQ(parse(request, c.body), "");
		EXPECT_EQ(std_map(request.Params), c.params);
		EXPECT_EQ(str(request.Script), c.script);
	}
}

TEST_F(DataMessagesTest, ScriptRequestRoundTrip) {
	larkspur::message::ScriptRequest written;
	written.Script = "craft";
	written.Params["item"] = "1001";
	written.Params["count"] = "2";
	larkspur::message::ScriptRequest read;
	ASSERT_EQ(parse(read, serialized(written)), "");
	// Compares whole maps, so the text's order (count before item) has no bearing on the result.
	EXPECT_EQ(read.Params, written.Params);
	EXPECT_EQ(read.Script, written.Script);
}

TEST_F(DataMessagesTest, ScriptResponseReading) {
	// Rows may leave off trailing members. Those are then empty, so a short row also asserts that
	// the remaining lists and the parameters stay empty after the read.
	struct Case {
		std::string body;
		const char *failure;
		std::vector<std::string> attr_updated;
		std::vector<uint64_t> created;
		std::vector<int32_t> deleted;
		std::vector<std::string> profile_created, profile_updated, profile_deleted;
		std::map<std::string, std::string> params;
	};
	const std::string attr = R"([{"Key":"ea","Value":"1","Oid":5001}])";
	const std::string ents = R"([{"EntityId":6001,"Name":"loot"}])";
	// The first two members of Data, shared by several rows, so that a failure in a later member
	// can be seen to leave both lists in place.
	const std::string filled = R"("EntityAttrUpdated":)" + attr + R"(,"EntitiesCreated":)" + ents;
	// In the full row the deleted id 4294967294 comes back as -2, its 32-bit pattern read as
	// signed, and the repeated parameter "a" ends up as "3". Further down, 3.0 is skipped among
	// the deleted ids because it is not an integer token, which leaves {1, 4}.
	const Case cases[] = {
	    {R"({"Result":{"Code":0}})", "Invalid script response, missing Data"},
	    {body(R"("Data":[])"), "Invalid script response, missing Data"},
	    {body(R"("EntitiesCreated":)" + ents), "Invalid script response, missing Data"},
	    {body(R"("Data":{})"), ""},
	    {body(R"("Data":{)" + filled +
	          R"(,"EntitiesDeleted":[5002,-1,4294967294],)"
	          R"("ProfileAttrCreated":[{"Key":"pc"}],"ProfileAttrUpdated":[{"Key":"pu"}],)"
	          R"("ProfileAttrDeleted":[{"Key":"pd"}],"Params":{"b":"2","a":"1","a":"3"}})"),
	     "",
	     {"ea"},
	     {6001},
	     {5002, -1, -2},
	     {"pc"},
	     {"pu"},
	     {"pd"},
	     {{"a", "3"}, {"b", "2"}}},
	    // Failing part-way keeps the lists read before the failing member.
	    {body(R"("Data":{)" + filled + R"(,"EntitiesDeleted":{"id":5002}})"),
	     "malformed EntitiesDeleted, not an array",
	     {"ea"},
	     {6001}},
	    {body(R"("Data":{)" + filled + R"(,"EntitiesDeleted":[1],"ProfileAttrCreated":{}})"),
	     "malformed ProfileAttrCreated, not an array",
	     {"ea"},
	     {6001},
	     {1}},
	    {body(R"("Data":{"ProfileAttrCreated":[{"Key":"pc"}],"ProfileAttrUpdated":"x"})"),
	     "malformed ProfileAttrUpdated, not an array",
	     {},
	     {},
	     {},
	     {"pc"}},
	    {body(R"("Data":{"ProfileAttrUpdated":[{"Key":"pu"}],"ProfileAttrDeleted":1})"),
	     "malformed ProfileAttrDeleted, not an array",
	     {},
	     {},
	     {},
	     {},
	     {"pu"}},
	    {body(R"("Data":{"EntityAttrUpdated":[{"Key":"ea"},{"Key":""}]})"),
	     "invalid attribute definition, missing or malformed Key",
	     {"ea"}},
	    {body(R"("Data":{"EntitiesCreated":[{"EntityId":1},{"Type":"item"}]})"),
	     "invalid entity json, missing EntityId",
	     {},
	     {1}},
	    // Members of another type where no failure is named read as absent;
	    // deleted ids and Params values of another type are skipped one by one.
	    {body(R"("Data":{"EntityAttrUpdated":{},"EntitiesCreated":"x","EntitiesDeleted":[1,"2",3.0,null,4],)"
	          R"("Params":{"a":"1","b":2,"c":null}})"),
	     "",
	     {},
	     {},
	     {1, 4},
	     {},
	     {},
	     {},
	     {{"a", "1"}}},
	    {body(R"("Data":{"Params":["a","1"]})"), ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		larkspur::message::ScriptResponse response;
		EXPECT_EQ(parse(response, c.body), c.failure);
		EXPECT_EQ(keys_of(response.EntityAttrUpdated), c.attr_updated);
		EXPECT_EQ(ids_of(response.EntitiesCreated), c.created);
		// Copied into a std::vector so that it can be compared with the expected list directly.
		EXPECT_EQ(std::vector<int32_t>(response.EntitiesDeleted.begin(), response.EntitiesDeleted.end()), c.deleted);
		EXPECT_EQ(keys_of(response.ProfileAttrCreated), c.profile_created);
		EXPECT_EQ(keys_of(response.ProfileAttrUpdated), c.profile_updated);
		EXPECT_EQ(keys_of(response.ProfileAttrDeleted), c.profile_deleted);
		EXPECT_EQ(std_map(response.Params), c.params);
		// Attributes is a separate member that none of these bodies fills, whether the read
		// succeeds or fails.
		EXPECT_TRUE(response.Attributes.empty());
	}
}

TEST_F(DataMessagesTest, ScriptResponseKeepsTheEnvelopeAndWritesNothing) {
	larkspur::message::ScriptResponse response;
	// The read fails for want of Data, yet the code and message checked below are already stored.
	// A caller can therefore still report why the script was refused.
	EXPECT_EQ(parse(response, R"({"Result":{"Code":12,"Message":"no such script"}})"),
	          "Invalid script response, missing Data");
	EXPECT_EQ(response.result_code(), 12);
	EXPECT_EQ(str(response.result_message()), "no such script");
	// Only the envelope is written.
	EXPECT_EQ(serialized(response), R"({"Result":{"Code":12,"Message":"no such script"}})");
}

} // namespace
