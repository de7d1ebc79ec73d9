// larkspur::Backend's data operations on the recording transport: commit
// records, loads, entity lookups and changes with their warnings, profile
// attributes and the hashed profile id.
#include <float.h>
#include <string.h>

#include "larkspur_plugin/tests/plugin_fixture.h"
#include "platform/crypto/md5.h"

namespace plugin_test {
namespace {

using namespace larkspur;

// The third id is 4294967296 + 7, so it does not fit 32 bits and the tests reach that entity as 7.
// Entity 5 has a traits attribute and entity 6 has none, which the lookups below depend on.
const char *const ENTITIES = R"([
  {"EntityId":5,"Name":"sword_iron","Type":"item","Data":"","Attrs":[{"Key":"traits","Value":"sharp"}]},
  {"EntityId":6,"Name":"loadout_default","Type":"slot","Data":"","Attrs":[{"Key":"main_hand","Value":"0000000000000042"}]},
  {"EntityId":4294967303,"Name":"matches_played","Type":"stat","Data":"3","Attrs":[]}
])";

// Starts each test logged in with ENTITIES loaded. The logs are cleared last, so the line counts
// in a test cover only what the test itself causes.
struct BackendDataTest : BackendTest {
	void SetUp() override {
		BackendTest::SetUp();
		log_in();
		load(ENTITIES);
		test_engine::clear_logs();
	}
	CommitState query(uint32_t id) { return backend->query_commit(id); }
};

// With nothing to send there is no transaction id, so commit files a success under the number the
// caller passed in. The first query takes that record away; after that the id looks like one never
// issued.
TEST_F(BackendDataTest, CommitWithNothingPendingIsASuccessUnderTheIdPassedIn) {
	uint32_t id = 123456;
	EXPECT_EQ(backend->commit(&id), RES_NO_PENDING_DATA);
	EXPECT_EQ(id, 123456u);
	EXPECT_EQ(plugin_lines("info", "Commit without changes"), 1u);
	EXPECT_EQ(query(123456), COMMIT_SUCCESS);
	EXPECT_EQ(query(123456), COMMIT_WAITING) << "a finished commit is reported once";
	EXPECT_EQ(query(99), COMMIT_WAITING) << "an id never issued";
}

TEST_F(BackendDataTest, CommitIsWaitingUntilItsReplyThenReportedOnce) {
	struct {
		const char *reply;
		CommitState finished;
		const char *level;
		const char *line;
	} cases[] = {
	    {R"({"Result":{"Code":0,"Message":"done"},"Created":{"Entities":[]}})", COMMIT_SUCCESS, "info",
	     "commit callback: done"},
	    {R"({"Result":{"Code":11,"Message":"no such entity"}})", COMMIT_ERROR, "error",
	     "error commiting data: no such entity"},
	};
	// Each pass awards an item first, because a commit with nothing pending would return
	// RES_NO_PENDING_DATA and send no request to answer.
	for (const auto &c : cases) {
		backend->award_item("potion");
		uint32_t id = 0;
		ASSERT_EQ(backend->commit(&id), RES_OK);
		// The commit id is the id of the transport request, which is how the reply finds its
		// record.
		EXPECT_EQ(int64_t(id), transport.last().id);
		EXPECT_EQ(plugin_lines("info", "Commit transation id: " + std::to_string(id)), 1u);
		// Asked twice: a query that answers waiting must not use the record up, while the query
		// after the reply does.
		EXPECT_EQ(query(id), COMMIT_WAITING);
		EXPECT_EQ(query(id), COMMIT_WAITING);
		answer(c.reply);
		EXPECT_EQ(plugin_lines(c.level, c.line), 1u) << c.line;
		EXPECT_EQ(query(id), c.finished);
		EXPECT_EQ(query(id), COMMIT_WAITING);
		EXPECT_EQ(backend->get_error().reason, lp::ERR_OK) << "a refused commit records no error";
	}
}

TEST_F(BackendDataTest, CommitThatCannotBeSentRecordsTheCode) {
	backend->award_item("potion");
	// The transport refuses the request itself, so there is no reply to wait for: commit returns
	// the code at once and leaves id at 55.
	transport.fail_next_start();
	uint32_t id = 55;
	EXPECT_EQ(backend->commit(&id), RES_COMM_ERROR);
	EXPECT_EQ(id, 55u);
	lp::ErrorInfo e = backend->get_error();
	EXPECT_EQ(e.reason, lp::ERR_COMMIT);
	// The number at the end is the code commit returned, written as text.
	EXPECT_STREQ(e.details, "Commit failed with: 10");
	EXPECT_EQ(backend->commits.size, 0u) << "nothing is recorded for the id";
}

TEST_F(BackendDataTest, LoadsMarkTheEntitiesLoadedAndFailuresRecordTheMessage) {
	uint32_t id = backend->load_entities();
	EXPECT_EQ(plugin_lines("info", "loading entities transaction id: " + std::to_string(id)), 1u);
	answer(R"({"Result":{"Code":0,"Message":"ok"},"Entities":[{"EntityId":1},{"EntityId":2}]})");
	// The server's message and the count are one log entry with a line break inside, so they are
	// matched as a single line.
	EXPECT_EQ(plugin_lines("info", "load entities callback: ok\nEntities loaded: 2"), 1u);

	backend->load_entities();
	// The request fails in transport, so there is no server message and the details hold the
	// library's own text.
	answer("", false, 0);
	lp::ErrorInfo e = backend->get_error();
	EXPECT_EQ(e.reason, lp::ERR_LOAD_ENTITIES);
	EXPECT_STREQ(e.details, "Error communicating with backend");
	EXPECT_EQ(backend->state(), CONNECTION_ENTITIES_LOADED) << "entities loaded once stay loaded";
}

// Entity 7 was loaded as 4294967303; both the lookup and the copied EntityId use the low 32 bits.
TEST_F(BackendDataTest, GetEntityCopiesTheLow32BitsAndWarnsWhenMissing) {
	Entity out;
	// A marker that no loaded entity has: it would be gone if get_entity cleared or replaced the
	// map.
	out.attributes["kept"] = "yes";
	ASSERT_EQ(backend->get_entity(7, out), RES_OK);
	EXPECT_EQ(out.EntityId, 7u);
	EXPECT_EQ(out.Name, "matches_played");
	EXPECT_EQ(out.Type, "stat");
	EXPECT_EQ(out.Data, "3");
	EXPECT_EQ(out.attributes.count("kept"), 1u) << "the attribute map is left as it was";

	// The largest 32-bit id; the warning has to print it unsigned, not as -1.
	EXPECT_EQ(backend->get_entity(4294967295u, out), RES_NO_SUCH_ENTITY);
	EXPECT_EQ(plugin_lines("warning", "failed getting entity: 4294967295"), 1u);
}

TEST_F(BackendDataTest, GetTraitsFindsCutsOrReportsWhatIsMissing) {
	// Longer than the result buffer's limit, so the second case must come back as the first 255
	// characters and a terminator.
	std::string long_traits(300, 't');
	// A locally created entity has EntityId 0 until it is committed, so id 0 in the next call and
	// in the table means this one.
	backend->create_entity("x", "item", "");
	ASSERT_EQ(backend->set_entity_attribute("traits", long_traits.c_str(), 0), RES_OK);
	// Result 0 is found, 1 is an entity without that attribute, 2 is no such entity. The row with
	// "Traits" shows that keys are compared with their case: entity 5 has only "traits".
	struct {
		const char *key;
		uint32_t id;
		int result;
		std::string value;
	} cases[] = {
	    {"traits", 5, 0, "sharp"}, {"traits", 0, 0, long_traits.substr(0, 255)},
	    {"traits", 6, 1, ""},      {"Traits", 5, 1, ""},
	    {"traits", 8, 2, ""},
	};
	for (const auto &c : cases) {
		char out[TRAITS_BYTES];
		// Zeroed so that a lookup that writes nothing reads back as the empty string the failing
		// rows expect.
		memset(out, 0, sizeof out);
		EXPECT_EQ(backend->get_traits(c.key, c.id, out), c.result) << c.key << " " << c.id;
		EXPECT_EQ(std::string(out), c.value) << c.key << " " << c.id;
	}
	load("[]");
	char out[TRAITS_BYTES];
	EXPECT_EQ(backend->get_traits("traits", 5, out), 2) << "an empty list";
}

// The limit is inclusive: 256 characters pass and 257 are refused, for name, type and data
// separately.
TEST_F(BackendDataTest, CreateEntityAcceptsFieldsUpTo256Characters) {
	std::string at_limit(256, 'n'), beyond(257, 'n');
	size_t before = backend->get_entities().size();
	EXPECT_EQ(backend->create_entity(at_limit.c_str(), "stat", at_limit.c_str()), RES_OK);
	EXPECT_EQ(backend->get_entities().size(), before + 1);
	EXPECT_EQ(backend->get_entities().back().Oid, 10) << "local keys start at 10";

	// Each row puts one field over the limit. The warning lists all three lengths with no space
	// after a number, so a one-letter name with the long type gives "name: 1type, 257data, 0".
	struct {
		std::string name, type, data;
		const char *warning;
	} cases[] = {
	    {beyond, "stat", "", "Can't create entity, field too large, name: 257type, 4data, 0"},
	    {"a", beyond, "", "Can't create entity, field too large, name: 1type, 257data, 0"},
	    {"", "stat", beyond, "Can't create entity, field too large, name: 0type, 4data, 257"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(backend->create_entity(c.name.c_str(), c.type.c_str(), c.data.c_str()), RES_PARSE_ERROR);
		EXPECT_EQ(plugin_lines("warning", c.warning), 1u) << c.warning;
	}
	// The count is still one above the start, so none of the refused calls added an entity.
	EXPECT_EQ(backend->get_entities().size(), before + 1);
}

// award_item is a local creation of type item. EntityId stays 0 and the item travels with the next
// commit, where its name is looked for with the JSON quotes around it.
TEST_F(BackendDataTest, AwardItemAddsALocalItemForTheNextCommit) {
	backend->award_item("shield");
	const Entity &added = backend->get_entities().back();
	EXPECT_EQ(added.Name, "shield");
	EXPECT_EQ(added.Type, "item");
	EXPECT_EQ(added.EntityId, 0u);
	uint32_t id = 0;
	ASSERT_EQ(backend->commit(&id), RES_OK);
	EXPECT_NE(transport.last().body.find("\"shield\""), std::string::npos);
}

// The rows depend on their order: the second sees no change only because the first has just set
// the value to blunt.
TEST_F(BackendDataTest, AttributeChangesWarnAboutNoChangeAndMissingEntities) {
	struct {
		const char *value;
		uint32_t id;
		ResultCode result;
		const char *warning;
	} cases[] = {
	    {"blunt", 5, RES_OK, nullptr},
	    {"blunt", 5, RES_NO_CHANGE, "No change trying to set entity attribute field traits to blunt for entity 5\n"},
	    {"x", 99, RES_INVALID_ENTITY_ID,
	     "Trying to set entity attribute field traits to x for entity 99\nBut entity does not exist."},
	};
	for (const auto &c : cases) {
		// Cleared for each row, since a row without a warning expects no log line at all.
		test_engine::clear_logs();
		EXPECT_EQ(backend->set_entity_attribute("traits", c.value, c.id), c.result) << c.value;
		if (c.warning)
			EXPECT_EQ(plugin_lines("warning", c.warning), 1u) << c.warning;
		else
			EXPECT_TRUE(test_engine::logs().empty());
	}
}

TEST_F(BackendDataTest, LoadoutChangesWarnOrRecordAnError) {
	// Entity 6 was loaded with this very item in main_hand, so the call changes nothing and warns,
	// without recording an error.
	backend->set_loadout_item("0000000000000042", 6, "main_hand");
	EXPECT_EQ(plugin_lines("warning", "Backend::set_loadout_item(): Trying to equip allready equipped item "
	                                  "0000000000000042 in main_hand"),
	          1u);
	EXPECT_EQ(backend->get_error().reason, lp::ERR_OK);

	backend->set_loadout_item("0000000000000043", 6, "main_hand");
	char out[TRAITS_BYTES];
	ASSERT_EQ(backend->get_traits("main_hand", 6, out), 0);
	EXPECT_STREQ(out, "0000000000000043");

	// An unknown entity takes the other path: an error is recorded for the script and nothing is
	// logged, which the cleared log proves.
	test_engine::clear_logs();
	backend->set_loadout_item("0000000000000043", 77, "main_hand");
	lp::ErrorInfo e = backend->get_error();
	EXPECT_EQ(e.reason, lp::ERR_UNKNOWN);
	EXPECT_STREQ(e.details, "Backend::set_loadout_item() error: 13");
	EXPECT_TRUE(test_engine::logs().empty());
}

// The copy from get_entity carries id 7, the shortened form of the loaded id, and update_entity
// still finds the entity by it.
TEST_F(BackendDataTest, UpdateAndDestroyPassTheDataManagersResultsOn) {
	Entity stat;
	ASSERT_EQ(backend->get_entity(7, stat), RES_OK);
	stat.Data = "4";
	EXPECT_EQ(backend->update_entity(stat), RES_OK);
	Entity again;
	backend->get_entity(7, again);
	EXPECT_EQ(again.Data, "4");
	stat.EntityId = 1234;
	EXPECT_EQ(backend->update_entity(stat), RES_NO_SUCH_ENTITY);
	EXPECT_EQ(backend->destroy_entity(5), RES_OK);
	// Destroying the same entity again also returns RES_OK, so the result does not tell whether it
	// was still there; the lookup after it does.
	EXPECT_EQ(backend->destroy_entity(5), RES_OK);
	EXPECT_EQ(backend->get_entity(5, again), RES_NO_SUCH_ENTITY);
}

// Numbers are read from the start of the text: leading spaces and a sign are taken, and reading
// stops at the first other character, so "12abc" gives 12 and "abc" gives 0. A value above the
// 32-bit range becomes INT32_MAX. An absent key gives -1, which a stored -1 would give too.
TEST_F(BackendTest, ProfileAttributesReadAsTextOrNumber) {
	log_in(3, "hero", R"([{"Key":"level","Value":"12abc"},{"Key":"name","Value":"abc"},{"Key":"neg","Value":" -7x"},
	                      {"Key":"huge","Value":"99999999999"}])");
	struct {
		const char *key;
		int32_t number;
		const char *text;
	} cases[] = {
	    {"level", 12, "12abc"},  {"name", 0, "abc"}, {"neg", -7, " -7x"}, {"huge", INT32_MAX, "99999999999"},
	    {"absent", -1, nullptr},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(backend->read_profile_attribute_as_number(c.key), c.number) << c.key;
		const char *text = backend->read_profile_attribute_as_string(c.key);
		if (c.text)
			EXPECT_STREQ(text, c.text) << c.key;
		else
			EXPECT_EQ(text, nullptr) << c.key;
	}
}

// The last value has 309 digits before the point; with the sign and ".000000" the text is 317
// characters, more than a 256-byte buffer could hold.
TEST_F(BackendTest, NumbersAreWrittenAsFixedPointTextOfAnySize) {
	log_in();
	struct {
		double value;
		std::string text;
	} cases[] = {
	    {5, "5.000000"},
	    {-0.5, "-0.500000"},
	    {1e22, "10000000000000000000000.000000"},
	    {-DBL_MAX,
	     "-179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878"
	     "171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075"
	     "868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026"
	     "184124858368.000000"},
	};
	for (const auto &c : cases) {
		backend->write_profile_attribute_as_number("n", c.value);
		EXPECT_EQ(std::string(backend->read_profile_attribute_as_string("n")), c.text);
	}
	backend->write_profile_attribute_as_string("s", "text");
	EXPECT_STREQ(backend->read_profile_attribute_as_string("s"), "text");
}

// The hashed text is the id, a colon and the name. The colon stays when the name is empty, so the
// first row hashes "7:".
TEST_F(BackendTest, HashedProfileIdIsTheMd5OfIdColonName) {
	struct {
		int profile_id;
		const char *name;
		const char *digest; // printf '%s' ID:NAME | openssl dgst -md5
	} cases[] = {
	    {7, "", "03a149245ce7dd9921af995e04819f39"},
	    {42, "abc", "7461d5e05f06c3260650daba17cfc2b0"},
	};
	for (const auto &c : cases) {
		log_in(c.profile_id, c.name);
		char out[64];
		// Filled with a non-zero letter so that a missing terminator after the 32 digits would
		// show up in the comparison.
		memset(out, 'z', sizeof out);
		ASSERT_EQ(backend->get_hashed_profile_id(out, sizeof out), 0);
		EXPECT_STREQ(out, c.digest);
		// The next profile needs a fresh login, so the backend object is rebuilt, the recorded
		// requests are emptied and the recording transport is installed again once the new object
		// exists.
		destroy_backend();
		transport.requests.clear();
		backend =
		    lp::make_plugin_object<larkspur::Backend>(TITLE, int(ENV_DEV), lp::plugin_state().allocator_api, nullptr);
		larkspur::testing::install_transport(&transport);
	}
}

TEST_F(BackendTest, HashingFailuresWriteNothing) {
	log_in(7, "");
	// One pass for each step at which hashing can be made to fail; the buffer must still hold its
	// fill letter after each.
	const crypto::Md5Result steps[] = {crypto::MD5_NO_ALGORITHM, crypto::MD5_NO_CONTEXT, crypto::MD5_INIT_FAILED,
	                                   crypto::MD5_HASH_FAILED, crypto::MD5_FINISH_FAILED};
	for (crypto::Md5Result step : steps) {
		char out[64];
		memset(out, 'z', sizeof out);
		crypto::testing::fail_next_at(step);
		EXPECT_EQ(backend->get_hashed_profile_id(out, sizeof out), 1) << step;
		EXPECT_EQ(out[0], 'z');
	}
	// 32 hex digits and a terminator need 33 bytes, so this buffer is one byte short.
	char small[32];
	EXPECT_EQ(backend->get_hashed_profile_id(small, sizeof small), 1);
}

} // namespace
} // namespace plugin_test
