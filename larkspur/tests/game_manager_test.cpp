// The game manager through the recording transport: the session operations
// (which send nothing), the item-script request (path, body) and both reply
// variants with what they apply to the current data manager before the
// callback runs.
#include "larkspur/tests/messages/support.h"
#include "larkspur/tests/support/manager_fixture.h"

#include <rapidjson/document.h>

#include <string>
#include <vector>

using larkspur::Entity;

namespace {

// What one callback received, plus the state of the library at that moment. The snapshot is taken
// inside the callback, so a test can tell what was applied or logged before the call from what
// came after it.
struct ScriptOutcome {
	int code;
	std::string message; // "(null)" for none
	std::vector<uint64_t> created;
	size_t attributes;
	std::vector<std::string> profile_created;
	std::vector<std::string> params; // key=value
	std::vector<uint64_t> store_ids; // the current data manager when the callback ran
	int info_lines;                  // info lines logged before the callback ran
};

// The fixture passes itself as the callback context, and both static callbacks append to outcomes.
// The size of that list is therefore the number of calls made, which the tests check along with
// the contents.
class GameManagerTest : public larkspur_test::ManagerTest {
  protected:
	std::vector<ScriptOutcome> outcomes;
	larkspur::impl::GameManager *gm() { return game->implementation(); }

	// Builds the part both variants share. The attribute count stays 0 and the profile list empty
	// here; on_script fills them afterwards, and the old variant has no such arguments.
	ScriptOutcome outcome(int code, const char *message, const larkspur::vector<Entity> &created,
	                      const larkspur::message::ParamMap &params) {
		// The values follow the field order of ScriptOutcome, so a field added in the middle must
		// be added here too. A null message becomes "(null)" because a std::string must not be
		// built from a null pointer.
		ScriptOutcome o{code, message ? message : "(null)", {}, 0, {}, {}, {}, logger.count('i')};
		for (const Entity &e : created)
			o.created.push_back(e.EntityId);
		for (const auto &p : params)
			o.params.push_back(std::string(p.first.c_str()) + "=" + p.second.c_str());
		// With no data manager installed, store_ids stays empty.
		if (larkspur::DataManager *current = larkspur::get_data_manager())
			for (const Entity &e : current->entities())
				o.store_ids.push_back(e.EntityId);
		return o;
	}
	static void on_script(void *context, const larkspur::vector<Entity> &created,
	                      const larkspur::vector<larkspur::Attribute> &attributes,
	                      const larkspur::vector<larkspur::Attribute> &profile_created,
	                      const larkspur::message::ParamMap &params, int code, const char *message) {
		auto *self = static_cast<GameManagerTest *>(context);
		ScriptOutcome o = self->outcome(code, message, created, params);
		o.attributes = attributes.size();
		for (const auto &a : profile_created)
			o.profile_created.push_back(std::string(a.Key.c_str()) + "=" + a.Value.c_str());
		self->outcomes.push_back(o);
	}
	static void on_old_script(void *context, const larkspur::vector<Entity> &created,
	                          const larkspur::message::ParamMap &params, int code, const char *message) {
		auto *self = static_cast<GameManagerTest *>(context);
		self->outcomes.push_back(self->outcome(code, message, created, params));
	}

	// Starts a script for id 0 and returns the id of the request it produced, or -1 when none was
	// recorded. Comparing the count before and after keeps the id of an older request from being
	// returned as the new one. A run expected to fail must call the game manager directly, since
	// this helper expects RES_OK.
	int64_t run(const char *script, bool old = false, const larkspur::message::ParamMap *params = nullptr) {
		size_t before = recording.requests.size();
		EXPECT_EQ(larkspur::RES_OK, old ? game->item_server_script_old(0, script, params, this, on_old_script)
		                                : game->item_server_script(0, script, params, this, on_script));
		return recording.requests.size() > before ? recording.last().id : -1;
	}

	// Creates entities 20 and 21, deletes 9, sets hp of 5, creates profile
	// attribute chests_opened.
	static std::string chest_reply(int code = 0, const char *message = "opened") {
		// The message goes into the JSON text unescaped, so it must hold no quote or backslash.
		// The line breaks and indentation of the raw string are part of the body, which matters
		// where a test looks for the whole body in the log.
		return "{\"Result\":{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + message + "\"},\"Data\":{" +
		       R"("EntityAttrUpdated":[{"Oid":5,"Key":"hp","Value":"9","Iid":0,"Id":0}],
		          "EntitiesCreated":[{"EntityId":20,"Name":"reward"},{"EntityId":21,"Name":"reward"}],
		          "EntitiesDeleted":[9],
		          "ProfileAttrCreated":[{"Oid":0,"Key":"chests_opened","Value":"1","Iid":0,"Id":0}],
		          "Params":{"script":"open_chest","created":"2"}}})";
	}
	// The two entities the chest reply acts on: 5, whose hp goes from 10 to 9, and 9, which it
	// deletes. Applied in full, the reply turns the store from {5, 9} into {5, 20, 21}.
	void seed() {
		data->insert_entity(entity(5, "five", {{"hp", "10"}}));
		data->insert_entity(entity(9, "chest"));
	}
};

TEST_F(GameManagerTest, SessionOperationsOnlyReportTheState) {
	EXPECT_EQ(larkspur::RES_OK, game->start("match"));
	// join succeeds straight after start because start has set no session id; with one set, both
	// answer RES_ACTIVE_SESSION, as checked further down.
	EXPECT_EQ(larkspur::RES_OK, game->join(44));
	EXPECT_EQ(0, gm()->session_id) << "the number given to join is not kept";
	EXPECT_EQ(larkspur::RES_NO_ACTIVE_SESSION, game->set_state(larkspur::STATE_RUNNING));
	EXPECT_EQ(larkspur::RES_NO_ACTIVE_SESSION, game->stop());
	EXPECT_EQ(larkspur::RES_NO_ACTIVE_SESSION, game->leave());
	game->set_heartbeat_interval(3);
	EXPECT_EQ(3, gm()->poll_interval);
	game->update();
	EXPECT_EQ(0, gm()->next_poll_time) << "no session, no poll";

	// Neither start nor join sets an id, so the test writes it directly to reach the other half of
	// each check. The id outlasts stop and leave: the update after them still schedules a poll,
	// which it does not do without a session.
	gm()->session_id = 8; // as a session service would set it
	EXPECT_EQ(larkspur::RES_ACTIVE_SESSION, game->start("match"));
	EXPECT_EQ(larkspur::RES_ACTIVE_SESSION, game->join(1));
	EXPECT_EQ(larkspur::RES_OK, game->set_state(larkspur::STATE_EOR));
	EXPECT_EQ(larkspur::RES_OK, game->stop());
	EXPECT_EQ(larkspur::RES_OK, game->leave());
	// The clock is read before update, so a second that ticks over in between makes the poll time
	// later than now + 3. Hence the comparison is "at least" and not "equal".
	int64_t now = static_cast<int64_t>(time(nullptr));
	game->update();
	EXPECT_GE(gm()->next_poll_time, now + 3);
	int64_t next = gm()->next_poll_time;
	game->update();
	EXPECT_EQ(next, gm()->next_poll_time) << "not due yet";
	EXPECT_TRUE(recording.requests.empty()) << "nothing is exchanged";
}

TEST_F(GameManagerTest, AScriptRunPostsItsNameAndParameters) {
	larkspur::message::ParamMap params;
	// Inserted with count before chest, yet the body lists chest first: the map is walked in key
	// order, not in order of insertion.
	params[larkspur::string("count")] = "2";
	params[larkspur::string("chest")] = "9";
	ASSERT_NE(-1, run("open_chest", false, &params));
	const auto &request = recording.last();
	EXPECT_EQ(std::string(larkspur::get_item_url()) + "/run/open_chest/0", request.url);
	EXPECT_EQ("POST", request.method);
	EXPECT_EQ("application/json", request.content_type);
	EXPECT_EQ(gm(), request.context);
	rapidjson::Document body;
	body.Parse(request.body.c_str());
	ASSERT_TRUE(body.IsObject()) << request.body;
	EXPECT_STREQ("open_chest", body["Script"].GetString());
	ASSERT_TRUE(body["Params"].IsArray());
	ASSERT_EQ(2u, body["Params"].Size());
	EXPECT_STREQ("chest", body["Params"][0]["Key"].GetString());
	EXPECT_STREQ("9", body["Params"][0]["Value"].GetString());

	// The id goes into the path with its sign, and a null map still yields a Params array, an
	// empty one, so the body has the same shape with or without parameters.
	EXPECT_EQ(larkspur::RES_OK, game->item_server_script_old(-3, "open_chest", nullptr, this, on_old_script));
	EXPECT_EQ(std::string(larkspur::get_item_url()) + "/run/open_chest/-3", recording.last().url);
	body.Parse(recording.last().body.c_str());
	EXPECT_EQ(0u, body["Params"].Size()) << "no map: no parameters";
}

// Letters, digits and "-._~" stay as they are; every other byte in these cases becomes %XX, so the
// two UTF-8 bytes C3 BC give %C3%BC. A name that is exactly "." or ".." has its dots encoded as
// well, because URL handling resolves such segments away. "..." and ".a" are ordinary segments and
// keep theirs, and in "../admin" encoding the slash is enough. An empty name leaves "/run//0".
TEST_F(GameManagerTest, AScriptNameIsOnePathSegment) {
	struct Case {
		const char *name, *segment;
	} cases[] = {
	    {"open_chest", "open_chest"},
	    {"Az09-._~", "Az09-._~"},
	    {"a/b c", "a%2Fb%20c"},
	    {"../admin", "..%2Fadmin"},
	    {".", "%2E"},
	    {"..", "%2E%2E"},
	    {"...", "..."},
	    {".a", ".a"},
	    {"x?y#z%", "x%3Fy%23z%25"},
	    {"\xC3\xBC", "%C3%BC"},
	    {"", ""},
	};
	for (const Case &c : cases) {
		run(c.name);
		EXPECT_EQ(std::string(larkspur::get_item_url()) + "/run/" + c.segment + "/0", recording.last().url) << c.name;
		rapidjson::Document body;
		body.Parse(recording.last().body.c_str());
		EXPECT_STREQ(c.name, body["Script"].GetString()) << "the body keeps the name as given";
	}
}

TEST_F(GameManagerTest, ASuccessfulReplyIsAppliedWholeBeforeTheCallback) {
	seed();
	int64_t id = run("open_chest");
	ASSERT_TRUE(recording.reply(id, chest_reply()));
	ASSERT_EQ(1u, outcomes.size());
	const ScriptOutcome &o = outcomes[0];
	EXPECT_EQ(0, o.code);
	EXPECT_EQ("opened", o.message);
	EXPECT_EQ((std::vector<uint64_t>{20, 21}), o.created);
	EXPECT_EQ(0u, o.attributes) << "no reader fills the attribute list";
	EXPECT_EQ((std::vector<std::string>{"chests_opened=1"}), o.profile_created);
	// The reply has script before created; the callback sees them in key order.
	EXPECT_EQ((std::vector<std::string>{"created=2", "script=open_chest"}), o.params);
	EXPECT_EQ((std::vector<uint64_t>{5, 20, 21}), o.store_ids) << "created and deleted before the callback";
	EXPECT_EQ("9", attr(*stored(5), "hp"));
	EXPECT_STREQ("1", data->read_profile_attribute("chests_opened", 0));
	EXPECT_FALSE(data->has_pending_data()) << "script results are not queued for a commit";
	// The count was taken inside the callback, so the body is logged before the caller is told.
	EXPECT_EQ(1, o.info_lines);
	EXPECT_EQ(1, logger.count('i', chest_reply())) << "the whole body, at info level";
}

TEST_F(GameManagerTest, RepliesThatApplyNothing) {
	struct Case {
		const char *what;
		std::string body;
		bool success;
		int status;
		int code;
		const char *message;
		int info_lines;
	};
	// Two kinds of failure. When the status or the transfer is bad the body is not used, even a
	// well-formed one: code 1, no message, no log line. When the server refuses with code 4, its
	// code and message are passed on and the body is logged, but the entities and parameters it
	// lists are withheld.
	const Case cases[] = {
	    {"status 500", chest_reply(), true, 500, 1, "(null)", 0},
	    {"status 404", "", true, 404, 1, "(null)", 0},
	    {"transfer failed", "", false, 0, 1, "(null)", 0},
	    {"server refused", chest_reply(4, "Entity limit"), true, 200, 4, "Entity limit", 1},
	};
	for (const Case &c : cases) {
		outcomes.clear();
		logger.lines.clear();
		// The cases share one data manager, so both entities are taken out and put back to give
		// each case the same start.
		data->remove_entity(5);
		data->remove_entity(9);
		seed();
		// The transport's own error text, "boom", does not reach the caller: the failed transfer
		// is expected to report no message.
		ASSERT_TRUE(recording.reply(run("open_chest"), c.body, c.success, c.status, c.success ? nullptr : "boom"));
		ASSERT_EQ(1u, outcomes.size()) << c.what;
		EXPECT_EQ(c.code, outcomes[0].code) << c.what;
		EXPECT_EQ(c.message, outcomes[0].message) << c.what;
		EXPECT_TRUE(outcomes[0].created.empty()) << c.what;
		EXPECT_TRUE(outcomes[0].params.empty()) << c.what;
		EXPECT_EQ((std::vector<uint64_t>{5, 9}), outcomes[0].store_ids) << c.what;
		EXPECT_EQ(c.info_lines, logger.count('i')) << c.what;
	}
}

// Here the result code does not decide what is applied: with code 4 entities 20 and 21 still
// appear and 9 still goes, where the newer variant would leave the store alone.
TEST_F(GameManagerTest, TheOldVariantAppliesCreatedAndDeletedWhateverTheCode) {
	for (int code : {0, 4}) {
		outcomes.clear();
		logger.lines.clear();
		// A fresh manager for each code; otherwise entities 20 and 21 from the first pass would
		// already be in the store during the second.
		renew_data_manager();
		seed();
		// Queues a change on the entity the reply deletes, so the pending check below shows that
		// deletion drops it.
		data->set_entity_attribute("k", "v", 9);
		ASSERT_TRUE(recording.reply(run("open_chest", true), chest_reply(code, "msg")));
		ASSERT_EQ(1u, outcomes.size());
		EXPECT_EQ(code, outcomes[0].code);
		EXPECT_EQ("msg", outcomes[0].message);
		EXPECT_EQ((std::vector<uint64_t>{20, 21}), outcomes[0].created);
		EXPECT_EQ((std::vector<std::string>{"created=2", "script=open_chest"}), outcomes[0].params);
		EXPECT_EQ((std::vector<uint64_t>{5, 20, 21}), outcomes[0].store_ids) << code;
		EXPECT_EQ("10", attr(*stored(5), "hp")) << "attribute updates are not applied";
		EXPECT_EQ(nullptr, data->read_profile_attribute("chests_opened", 0));
		EXPECT_FALSE(data->has_pending_data()) << "the deleted entity's pending change went with it";
		EXPECT_EQ(0, logger.count('i')) << "no body log";
	}
	outcomes.clear();
	// A failed status is treated as in the newer variant: code 1 and no message.
	ASSERT_TRUE(recording.reply(run("open_chest", true), "", true, 500));
	ASSERT_EQ(1u, outcomes.size());
	EXPECT_EQ(1, outcomes[0].code);
	EXPECT_EQ("(null)", outcomes[0].message);
}

TEST_F(GameManagerTest, AnUnreadableReplyReachesTheCallerAsAParseError) {
	struct Case {
		const char *what;
		bool old;
		const char *body;
		const char *text;
	};
	const Case cases[] = {
	    {"not JSON", false, "<html>", "invalid json, missing result data"},
	    {"no Result", false, "{\"Data\":{}}", "invalid json, missing result data"},
	    {"no Data", false, "{\"Result\":{\"Code\":0}}", "Invalid script response, missing Data"},
	    {"old, not JSON", true, "<html>", "invalid json, missing result data"},
	    {"old, deleted not an array", true, "{\"Result\":{\"Code\":0},\"Data\":{\"EntitiesDeleted\":3}}",
	     "malformed EntitiesDeleted, not an array"},
	};
	// Seeding once is enough, as no case may change the store; the check of store_ids in each
	// round relies on that.
	seed();
	for (const Case &c : cases) {
		outcomes.clear();
		// The same text must arrive twice, once through the callback and once as the exception
		// leaving the reply. Exactly one outcome means the error path does not call the caller a
		// second time.
		EXPECT_EQ(c.text, lk_test::failure_of([&] { recording.reply(run("open_chest", c.old), c.body); }))
		    << c.what << ": the exception goes on to the hub's guard";
		ASSERT_EQ(1u, outcomes.size()) << c.what;
		EXPECT_EQ(larkspur::RES_PARSE_ERROR, outcomes[0].code) << c.what;
		EXPECT_EQ(c.text, outcomes[0].message) << c.what;
		EXPECT_EQ((std::vector<uint64_t>{5, 9}), outcomes[0].store_ids) << c.what;
	}
}

TEST_F(GameManagerTest, WithoutADataManagerTheReplyIsASyncError) {
	// The newer variant needs the manager to apply the reply, so it replaces the server's code 0
	// with 1 and hands over no entities. The old one passes on the code and the created list
	// regardless.
	larkspur::set_data_manager(nullptr);
	ASSERT_TRUE(recording.reply(run("open_chest"), chest_reply()));
	ASSERT_EQ(1u, outcomes.size());
	EXPECT_EQ(1, outcomes[0].code);
	EXPECT_EQ("Sync error", outcomes[0].message);
	EXPECT_TRUE(outcomes[0].created.empty());
	EXPECT_EQ(1, logger.count('e', "Error synchronizing data with response"));

	outcomes.clear();
	ASSERT_TRUE(recording.reply(run("open_chest", true), chest_reply()));
	ASSERT_EQ(1u, outcomes.size()) << "the old variant still reports the server's result";
	EXPECT_EQ(0, outcomes[0].code);
	EXPECT_EQ((std::vector<uint64_t>{20, 21}), outcomes[0].created);
	larkspur::set_data_manager(data);
}

// Each variant has one place for its caller, not one per request, so a later run takes over the
// replies of earlier runs still under way. The replies to first and second both count into other,
// giving 2.
TEST_F(GameManagerTest, EachVariantCallsTheLatestCallerOnly) {
	int64_t first = run("open_chest");
	int64_t old = run("open_chest", true);
	int other = 0;
	game->item_server_script(0, "open_chest", nullptr, &other,
	                         [](void *context, const larkspur::vector<Entity> &,
	                            const larkspur::vector<larkspur::Attribute> &,
	                            const larkspur::vector<larkspur::Attribute> &, const larkspur::message::ParamMap &, int,
	                            const char *) { ++*static_cast<int *>(context); });
	int64_t second = recording.last().id;
	ASSERT_TRUE(recording.reply(first, chest_reply()));
	ASSERT_TRUE(recording.reply(second, chest_reply()));
	EXPECT_EQ(2, other) << "both replies reach the second caller";
	EXPECT_TRUE(outcomes.empty());
	ASSERT_TRUE(recording.reply(old, chest_reply()));
	EXPECT_EQ(1u, outcomes.size()) << "the other variant keeps its own caller";

	// Null callbacks take the place of the registered ones. The script request is the last but one
	// recorded and the old variant's is the last, hence the two look-ups.
	game->item_server_script(0, "open_chest", nullptr, nullptr, nullptr);
	game->item_server_script_old(0, "open_chest", nullptr, nullptr, nullptr);
	ASSERT_TRUE(recording.reply(recording.requests[recording.requests.size() - 2].id, chest_reply()));
	ASSERT_TRUE(recording.reply(recording.last().id, chest_reply())) << "no callback: nothing to call";
}

// As a connect that cannot start: the caller hears it at once, and a reply
// of an earlier run still reaches the caller that started it.
TEST_F(GameManagerTest, ARunThatCannotStartAnswersCommErrorAndRegistersNothing) {
	for (bool old : {false, true}) {
		SCOPED_TRACE(old ? "old variant" : "script");
		outcomes.clear();
		const int64_t earlier = run("open_chest", old);
		int other = 0;
		auto count_script = [](void *context, const larkspur::vector<Entity> &,
		                       const larkspur::vector<larkspur::Attribute> &,
		                       const larkspur::vector<larkspur::Attribute> &, const larkspur::message::ParamMap &, int,
		                       const char *) { ++*static_cast<int *>(context); };
		auto count_old = [](void *context, const larkspur::vector<Entity> &, const larkspur::message::ParamMap &, int,
		                    const char *) { ++*static_cast<int *>(context); };
		const size_t sent = recording.requests.size();
		// The refused start must leave the earlier registration alone. Had the new caller been
		// stored before the start was known to work, the reply to the earlier run would raise
		// other instead of adding an outcome.
		recording.fail_next_start();
		EXPECT_EQ(larkspur::RES_COMM_ERROR,
		          old ? game->item_server_script_old(0, "open_chest", nullptr, &other, count_old)
		              : game->item_server_script(0, "open_chest", nullptr, &other, count_script));
		EXPECT_EQ(sent, recording.requests.size());
		ASSERT_TRUE(recording.reply(earlier, chest_reply()));
		EXPECT_EQ(1u, outcomes.size()) << "the earlier run's reply reaches its own caller";
		EXPECT_EQ(0, other);
	}
	EXPECT_EQ(2, recording.refused);
}

TEST_F(GameManagerTest, AHandleWithoutImplementationRefusesEverything) {
	// Setting the limit to the number of allocations made so far refuses the next one, so the
	// handle is constructed without its implementation. The limit is lifted again before the
	// checks, so that the answers come from the missing implementation and not from a lack of
	// memory.
	allocator.refuse_after = allocator.allocations;
	larkspur::GameManager empty;
	allocator.refuse_after = static_cast<size_t>(-1);
	ASSERT_EQ(nullptr, empty.implementation());
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.start("m"));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.join(1));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.set_state(0));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.stop());
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.leave());
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.item_server_script(0, "s", nullptr, this, on_script));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.item_server_script_old(0, "s", nullptr, this, on_old_script));
	// These two return nothing; the test is that they come back without touching the missing
	// implementation.
	empty.update();
	empty.set_heartbeat_interval(1);
	EXPECT_TRUE(recording.requests.empty());
}

} // namespace
