// The data and game managers over the library's real transport against the
// local backend stand-in: each test logs a fresh player of its own title in
// (without the hub), hands the tokens to the transport as default headers and
// pumps the transport as the hub's update would, catching what a reply
// handler throws as the hub's guard does.
#include "larkspur/tests/support/manager_fixture.h"
#include "larkspur/tests/support/pump.h"
#include "larkspur/tests/support/standin_player.h"

#include <rapidjson/document.h>

#include <functional>
#include <string>
#include <vector>

using larkspur::Entity;
using larkspur_test::StandinTitleControl;

namespace {

// What one callback received, copied into std types while it ran. store_ids holds the ids in the
// manager's store at that moment, which lets a test prove what had been applied before the
// callback. names come from the entities handed over, and params are written as key=value.
struct Outcome {
	std::string kind; // "load", "commit", "script", "old"
	int32_t transaction;
	int code;
	std::string message; // "(null)" for none
	std::vector<std::string> names;
	std::vector<uint64_t> store_ids;
	std::vector<std::string> params;
};

// Each call gives the next number, 73100, then 73101, so no two tests in this process share a
// title, its players or its faults.
int next_title() {
	static int title = 73100;
	return title++;
}

class ManagerStandinTest : public larkspur_test::ManagerTest {
  protected:
	// Must stay declared before control, which is built from it: members are initialised in the
	// order of declaration.
	int title = next_title();
	StandinTitleControl control{title};
	larkspur_test::StandinPlayer player;
	larkspur::IRestTransport *transport = nullptr;
	std::vector<Outcome> outcomes;
	std::vector<std::string> thrown;

	void SetUp() override {
		// The stand-in is a fixture of every run of these tests: its absence is a failure.
		ASSERT_TRUE(control.running()) << "the backend stand-in is not running on 127.0.0.1:18440";
		// Has to be set before the base SetUp(), so that the library's real transport stays in
		// place for get_transport() below.
		use_recording_transport = false;
		ManagerTest::SetUp();
		transport = larkspur::get_transport();
		player = larkspur_test::standin_login(title);
		ASSERT_TRUE(player.ok()) << player.error;
		transport->set_header("x-lk-connection-token", player.connection_token.c_str());
		transport->set_header("x-lk-auth-token", player.auth_token.c_str());
	}
	void TearDown() override {
		if (transport)
			ManagerTest::TearDown();
	}

	// A null message becomes "(null)", which keeps it apart from an empty one; the ids are read
	// from the store at the time of the call.
	Outcome outcome(const char *kind, int32_t transaction, int code, const char *message) {
		Outcome o{kind, transaction, code, message ? message : "(null)", {}, {}, {}};
		for (const Entity &e : data->entities())
			o.store_ids.push_back(e.EntityId);
		return o;
	}
	static void on_commit(void *context, int32_t transaction, int32_t code, const char *message) {
		auto *self = static_cast<ManagerStandinTest *>(context);
		self->outcomes.push_back(self->outcome("commit", transaction, code, message));
	}
	static void on_load(void *context, int32_t transaction, const larkspur::vector<Entity> *entities, int32_t code,
	                    const char *message) {
		auto *self = static_cast<ManagerStandinTest *>(context);
		Outcome o = self->outcome("load", transaction, code, message);
		for (const Entity &e : *entities)
			o.names.push_back(e.Name.c_str());
		self->outcomes.push_back(o);
	}
	static void on_script(void *context, const larkspur::vector<Entity> &created,
	                      const larkspur::vector<larkspur::Attribute> &, const larkspur::vector<larkspur::Attribute> &,
	                      const larkspur::message::ParamMap &params, int code, const char *message) {
		auto *self = static_cast<ManagerStandinTest *>(context);
		self->outcomes.push_back(self->script_outcome("script", created, params, code, message));
	}
	static void on_old_script(void *context, const larkspur::vector<Entity> &created,
	                          const larkspur::message::ParamMap &params, int code, const char *message) {
		auto *self = static_cast<ManagerStandinTest *>(context);
		self->outcomes.push_back(self->script_outcome("old", created, params, code, message));
	}
	Outcome script_outcome(const char *kind, const larkspur::vector<Entity> &created,
	                       const larkspur::message::ParamMap &params, int code, const char *message) {
		// Script callbacks carry no transaction number, so 0 is recorded. The params follow the
		// map's own order, on which the expected lists of the tests rely.
		Outcome o = outcome(kind, 0, code, message);
		for (const Entity &e : created)
			o.names.push_back(e.Name.c_str());
		for (const auto &p : params)
			o.params.push_back(std::string(p.first.c_str()) + "=" + p.second.c_str());
		return o;
	}

	/// Pumps as the hub does until count callbacks ran (15 s at most); an
	/// exception out of a reply is recorded, as the hub's guard would log it.
	bool pump(size_t count) {
		// count is the total in outcomes, not the number of new ones: a second wait needs pump(2)
		// unless outcomes was cleared in between.
		return larkspur_test::pump_until([&] { return outcomes.size() >= count; }, [this] { update(); });
	}
	// One round of the hub's update: the transport, then the game manager.
	void update() {
		// An exception ends this transport round only: it is recorded, and the game manager still
		// gets its update.
		try {
			transport->update();
		} catch (const larkspur::LarkspurCustomException &e) {
			thrown.push_back(e.what());
		}
		game->update();
	}
	// Fetches the player's entities into the store. Clearing first makes pump(1) wait for this
	// load, and clearing afterwards leaves the test's own first callback at index 0. A failed
	// ASSERT leaves only this function, not the test that called it.
	void load() {
		outcomes.clear();
		data->load_entities(this, on_load, 0);
		ASSERT_TRUE(pump(1));
		ASSERT_EQ(0, outcomes[0].code) << outcomes[0].message;
		outcomes.clear();
	}
	// Gives the first entity with the name, or 0 when there is none. 0 is also the id of an entity
	// the server has not numbered yet.
	int32_t id_of(const char *name) const {
		for (const Entity &e : data->entities())
			if (e.Name == name)
				return static_cast<int32_t>(e.EntityId);
		return 0;
	}
	const Entity *named(const char *name) const {
		for (const Entity &e : data->entities())
			if (e.Name == name)
				return &e;
		return nullptr;
	}
};

// ---------------------------------------------------------------------------
// Load and commit

TEST_F(ManagerStandinTest, LoadThenCommitGivesTheServersIdsBeforeTheCallback) {
	int32_t load_id = data->load_entities(this, on_load, 0);
	ASSERT_TRUE(pump(1));
	EXPECT_EQ("load", outcomes[0].kind);
	EXPECT_EQ(load_id, outcomes[0].transaction);
	EXPECT_EQ(0, outcomes[0].code) << outcomes[0].message;
	EXPECT_EQ((std::vector<std::string>{"sword_iron", "shield_wooden", "potion_health", "loadout_default",
	                                    "matches_played", "matches_won"}),
	          outcomes[0].names);
	ASSERT_EQ(6u, data->entities().size());
	EXPECT_EQ("sharp", attr(*named("sword_iron"), "traits"));

	// One commit carries four kinds of change: a new entity with its attribute, a changed
	// attribute, a deletion and a profile attribute.
	Entity lantern = entity(0, "lantern");
	data->add_entity(lantern, 0);
	ASSERT_EQ(larkspur::RES_OK, data->set_entity_attribute("light", "on", 0)) << "id 0: the new entity";
	ASSERT_EQ(larkspur::RES_OK, data->set_entity_attribute("traits", "blunt", id_of("sword_iron")));
	ASSERT_EQ(larkspur::RES_OK, data->destroy_entity(id_of("shield_wooden")));
	ASSERT_EQ(larkspur::RES_OK, data->write_profile_attribute("level", "2", 0));
	outcomes.clear();
	int32_t transaction = -7;
	ASSERT_EQ(larkspur::RES_OK, data->commit(this, on_commit, &transaction));
	EXPECT_FALSE(data->has_pending_data());
	ASSERT_TRUE(pump(1));
	EXPECT_EQ("commit", outcomes[0].kind);
	EXPECT_EQ(transaction, outcomes[0].transaction);
	EXPECT_EQ(0, outcomes[0].code) << outcomes[0].message;
	// Six loaded, one added and one destroyed leave 6, with the lantern last at index 5.
	ASSERT_EQ(6u, outcomes[0].store_ids.size());
	uint64_t lantern_id = outcomes[0].store_ids[5];
	EXPECT_NE(0u, lantern_id) << "the new entity had its server id when the callback ran";
	EXPECT_TRUE(impl->requests.empty());

	// The server's view agrees.
	load();
	// The load has replaced the local store, so what follows comes from the server and not from
	// the earlier edits.
	ASSERT_NE(nullptr, named("lantern"));
	EXPECT_EQ(lantern_id, named("lantern")->EntityId);
	EXPECT_EQ("on", attr(*named("lantern"), "light"));
	EXPECT_EQ("blunt", attr(*named("sword_iron"), "traits"));
	EXPECT_EQ(nullptr, named("shield_wooden"));
}

TEST_F(ManagerStandinTest, AFailedTransferReachesTheCallerWithCode10) {
	ASSERT_TRUE(control.add_fault("/data/transaction/commit", "\"action\":\"close\""));
	Entity e = entity(0, "lost");
	data->add_entity(e, 0);
	int32_t transaction = -7;
	ASSERT_EQ(larkspur::RES_OK, data->commit(this, on_commit, &transaction));
	ASSERT_TRUE(pump(1));
	EXPECT_EQ(larkspur::RES_COMM_ERROR, outcomes[0].code);
	EXPECT_NE("", outcomes[0].message) << "the transport's text";
	EXPECT_EQ(1, logger.count('e', "Error performing data commit (0): " + outcomes[0].message));
	EXPECT_FALSE(data->has_pending_data()) << "a failed commit is not put back";
	// The entity stays in the local store but keeps id 0, as no reply has numbered it.
	EXPECT_EQ(0u, data->entities()[0].EntityId);

	ASSERT_TRUE(control.add_fault("/data/entities", "\"action\":\"close\""));
	outcomes.clear();
	data->load_entities(this, on_load, 0);
	ASSERT_TRUE(pump(1));
	EXPECT_EQ(larkspur::RES_COMM_ERROR, outcomes[0].code);
	// A failed load reports this fixed text, unlike the commit, which passes on the transport's,
	// and it empties the store: "lost" was still there before.
	EXPECT_EQ("Error communicating with backend", outcomes[0].message);
	EXPECT_TRUE(data->entities().empty());
}

TEST_F(ManagerStandinTest, ALoadAndACommitOutstandingAtOnceAnswerInArrivalOrder) {
	// The delay applies once and holds back only the load, so the commit sent after it is answered
	// first.
	ASSERT_TRUE(control.add_fault("/data/entities", "\"action\":\"delay\",\"delay_ms\":500,\"count\":1"));
	int32_t load_id = data->load_entities(this, on_load, 0);
	Entity e = entity(0, "quick");
	data->add_entity(e, 0);
	int32_t commit_id = -7;
	ASSERT_EQ(larkspur::RES_OK, data->commit(this, on_commit, &commit_id));
	ASSERT_TRUE(pump(2));
	EXPECT_EQ("commit", outcomes[0].kind);
	EXPECT_EQ(commit_id, outcomes[0].transaction);
	EXPECT_EQ(0, outcomes[0].code) << outcomes[0].message;
	EXPECT_EQ("load", outcomes[1].kind);
	EXPECT_EQ(load_id, outcomes[1].transaction);
	EXPECT_EQ(0, outcomes[1].code);
	EXPECT_EQ(7u, outcomes[1].names.size()) << "the delayed load saw the commit";
}

TEST_F(ManagerStandinTest, AnUnreadableReplyIsAParseErrorForTheCaller) {
	// "/data/" is part of both the commit path and the load path, so one fault spoils both
	// replies.
	ASSERT_TRUE(control.add_fault("/data/", "\"action\":\"malformed\""));
	Entity e = entity(0, "x");
	data->add_entity(e, 0);
	int32_t transaction = -7;
	ASSERT_EQ(larkspur::RES_OK, data->commit(this, on_commit, &transaction));
	ASSERT_TRUE(pump(1));
	data->load_entities(this, on_load, 0);
	ASSERT_TRUE(pump(2));
	for (const Outcome &o : outcomes) {
		EXPECT_EQ(larkspur::RES_PARSE_ERROR, o.code) << o.kind;
		EXPECT_EQ("invalid json, missing result data", o.message) << o.kind;
	}
	// The callback runs with the parse error and the handler then throws as well, so both replies
	// leave one entry each in outcomes and in thrown.
	EXPECT_EQ(2u, thrown.size()) << "each exception still reaches the hub's guard";
	EXPECT_TRUE(impl->requests.empty());
	EXPECT_TRUE(data->entities().empty());
}

// ---------------------------------------------------------------------------
// Item scripts

TEST_F(ManagerStandinTest, AScriptResultIsAppliedWholeBeforeTheCallback) {
	load();
	int32_t counter = id_of("matches_played");
	int32_t chest = id_of("potion_health");
	// The counter is committed as 3 first, so that the script's step on the server must give the 4
	// expected below. Without the commit the server would still have its old value.
	ASSERT_EQ(larkspur::RES_OK, data->set_entity_attribute("value", "3", counter));
	int32_t transaction = 0;
	ASSERT_EQ(larkspur::RES_OK, data->commit(this, on_commit, &transaction));
	ASSERT_TRUE(pump(1));
	outcomes.clear();
	logger.lines.clear();

	larkspur::message::ParamMap params;
	params[larkspur::string("chest")] = std::to_string(chest).c_str();
	params[larkspur::string("counter")] = std::to_string(counter).c_str();
	params[larkspur::string("count")] = "2";
	EXPECT_EQ(larkspur::RES_OK, game->item_server_script(0, "open_chest", &params, this, on_script));
	ASSERT_TRUE(pump(1));
	const Outcome &o = outcomes[0];
	EXPECT_EQ(0, o.code) << o.message;
	EXPECT_EQ((std::vector<std::string>{"chest_reward", "chest_reward"}), o.names);
	EXPECT_EQ((std::vector<std::string>{"created=2", "script=open_chest"}), o.params);
	EXPECT_EQ(7u, o.store_ids.size()) << "two created, one deleted, before the callback";
	EXPECT_EQ(nullptr, named("potion_health"));
	EXPECT_EQ("4", attr(*named("matches_played"), "value"));
	EXPECT_STREQ("1", data->read_profile_attribute("chests_opened", 0));
	// Changes from the script are already on the server, so applying them must not queue them for
	// the next commit.
	EXPECT_FALSE(data->has_pending_data());

	ASSERT_EQ(1, logger.count('i')) << "the reply body, at info level";
	rapidjson::Document logged;
	logged.Parse(logger.lines[0].text.c_str());
	ASSERT_TRUE(logged.IsObject()) << logger.lines[0].text;
	EXPECT_EQ(2u, logged["Data"]["EntitiesCreated"].Size());
}

TEST_F(ManagerStandinTest, TheOldVariantAppliesCreatedAndDeletedOnly) {
	load();
	int32_t counter = id_of("matches_played");
	larkspur::message::ParamMap params;
	// No count is passed here, and the script then creates one reward: 6 loaded, plus 1, less the
	// shield, leaves 6.
	params[larkspur::string("chest")] = std::to_string(id_of("shield_wooden")).c_str();
	params[larkspur::string("counter")] = std::to_string(counter).c_str();
	EXPECT_EQ(larkspur::RES_OK, game->item_server_script_old(0, "open_chest", &params, this, on_old_script));
	ASSERT_TRUE(pump(1));
	EXPECT_EQ(0, outcomes[0].code) << outcomes[0].message;
	EXPECT_EQ((std::vector<std::string>{"chest_reward"}), outcomes[0].names);
	EXPECT_EQ(6u, outcomes[0].store_ids.size());
	EXPECT_EQ(nullptr, named("shield_wooden"));
	EXPECT_NE(nullptr, named("chest_reward"));
	EXPECT_EQ(nullptr, data->read_profile_attribute("chests_opened", 0)) << "profile changes are not applied";
	EXPECT_EQ(0, logger.count('i')) << "no body log";
}

TEST_F(ManagerStandinTest, ServerResultCodesReachTheCaller) {
	larkspur::message::ParamMap params;
	params[larkspur::string("code")] = "4";
	params[larkspur::string("message")] = "Nope";
	// The script answers with the code and message it is given, so 4 and "Nope" make the round
	// trip. Both requests are open together, and the checks hold in whichever order they are
	// answered.
	game->item_server_script(0, "fail_with_code", &params, this, on_script);
	game->item_server_script_old(0, "fail_with_code", &params, this, on_old_script);
	ASSERT_TRUE(pump(2));
	for (const Outcome &o : outcomes) {
		EXPECT_EQ(4, o.code) << o.kind;
		EXPECT_EQ("Nope", o.message) << o.kind;
		EXPECT_TRUE(o.names.empty()) << o.kind;
	}
}

TEST_F(ManagerStandinTest, AServerErrorStatusIsCode1WithoutAMessage) {
	// The fault covers paths with "/run/" only, so the load still succeeds and gives the 6 ids
	// that must be unchanged afterwards.
	ASSERT_TRUE(control.add_fault("/run/", "\"action\":\"status\",\"status\":500"));
	load();
	logger.lines.clear();
	game->item_server_script(0, "open_chest", nullptr, this, on_script);
	game->item_server_script_old(0, "open_chest", nullptr, this, on_old_script);
	ASSERT_TRUE(pump(2));
	for (const Outcome &o : outcomes) {
		EXPECT_EQ(1, o.code) << o.kind;
		EXPECT_EQ("(null)", o.message) << o.kind;
		EXPECT_TRUE(o.names.empty()) << o.kind;
		EXPECT_EQ(6u, o.store_ids.size()) << o.kind << ": nothing applied";
	}
	EXPECT_EQ(0, logger.count('i'));
}

TEST_F(ManagerStandinTest, AScriptNameIsSentAsOneSegmentUnderRun) {
	// The stand-in logs the request line's target as it came and the decoded
	// path, and takes the session id after the path's last slash: an escaped
	// name arrives whole as the script's name (unescaped, libcurl refuses the
	// space and nothing arrives, and removes the dot segments "." and ".."
	// with the segment before them) and, not being one of its scripts, is
	// refused by name.
	struct Case {
		const char *name;
		const char *target;
		const char *path;
		int code;
		const char *message;
	} cases[] = {
	    {"a/b c", "/run/a%2Fb%20c/0", "/run/a/b c/0", 1, "Unknown script: a/b c"},
	    {".", "/run/%2E/0", "/run/./0", 1, "Unknown script: ."},
	    {"..", "/run/%2E%2E/0", "/run/../0", 1, "Unknown script: .."},
	    {"open_chest", "/run/open_chest/0", "/run/open_chest/0", 0, nullptr},
	};
	for (const Case &c : cases) {
		for (bool old : {false, true}) {
			SCOPED_TRACE(std::string(c.name) + (old ? ", old variant" : ""));
			outcomes.clear();
			if (old)
				game->item_server_script_old(0, c.name, nullptr, this, on_old_script);
			else
				game->item_server_script(0, c.name, nullptr, this, on_script);
			ASSERT_TRUE(pump(1));
			// Everything the title's player sent, "/0" and "/run/0" included.
			const std::vector<std::string> targets = control.logged_targets("/");
			const std::vector<std::string> paths = control.logged_paths("/");
			ASSERT_FALSE(targets.empty());
			ASSERT_FALSE(paths.empty());
			EXPECT_EQ(c.target, targets.back());
			EXPECT_EQ(c.path, paths.back());
			EXPECT_EQ(c.code, outcomes[0].code);
			if (c.message) {
				EXPECT_EQ(c.message, outcomes[0].message);
			}
		}
	}
}

} // namespace
