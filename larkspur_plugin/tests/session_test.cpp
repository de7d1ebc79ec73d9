// The Session on a backend's hub with the recording transport: game-session
// calls, the two item-script result slots (what a poll hands out, and when),
// and the listener operations the game manager never calls.
#include <string.h>

#include "larkspur_plugin/tests/plugin_fixture.h"

namespace plugin_test {
namespace {

using namespace larkspur;
using lp::ErrorInfo;
using lp::Session;

// Drives a Session over a recording transport, so each test decides when a script request is
// answered and with what. A run sends a request and gives its id, a reply queues a body for that
// id and updates the backend, which brings the result to the Session, and a poll takes the outcome
// out of a slot. The current and the old script calls have a slot each. The last tests skip the
// transport and call the listener operations directly, then read state, error, id and log lines.
const char *const SCRIPT_OK = R"({"Result":{"Code":0,"Message":""},"Data":{
  "EntitiesCreated":[{"EntityId":1004,"Name":"loot","Type":"item","Data":"","Attrs":[]}],
  "Params":{"script":"open_chest"}}})";
// Differs from the first success in item name and parameters, so a test can tell which of two
// replies was handed out.
const char *const SCRIPT_OK_TWO = R"({"Result":{"Code":0,"Message":""},"Data":{
  "EntitiesCreated":[{"EntityId":1005,"Name":"gem","Type":"item"},{"EntityId":4294967295,"Name":"coin","Type":"item"}],
  "Params":{"second":"yes"}}})";
// A refusal inside a well-formed body: the transport succeeds with status 200, and only the
// non-zero code makes it a failure.
const char *const SCRIPT_REFUSED = R"({"Result":{"Code":12,"Message":"no such script"},"Data":{}})";

// Adds a Session to a logged-in backend. It is made on the backend's hub, so it is created after
// the base set-up and disposed of before the base teardown.
struct SessionTest : BackendTest {
	Session *session = nullptr;

	void SetUp() override {
		BackendTest::SetUp();
		log_in();
		session = lp::make_plugin_object<Session>(backend->hub());
		ASSERT_NE(session, nullptr);
		ASSERT_NE(session->game_manager, nullptr);
		// Some tests count log lines or expect none, so whatever set-up logged is dropped last.
		test_engine::clear_logs();
	}
	void TearDown() override {
		lp::dispose_plugin_object(session);
		BackendTest::TearDown();
	}

	// What one poll of a slot gave.
	struct Polled {
		bool handed_out = false;
		larkspur::vector<Entity> items;
		message::ParamMap params;
		// Preset, so a poll that writes nothing still reads as ERR_OK.
		ErrorInfo error = lp::no_error();
	};
	// Starts from an empty Polled each time, so anything found in it was written by this very
	// poll.
	Polled poll(bool old = false) {
		Polled p;
		p.handed_out = old ? session->poll_item_server_old(&p.items, &p.params, &p.error)
		                   : session->poll_item_server(&p.items, &p.params, &p.error);
		return p;
	}
	// RES_OK here only says that the request was accepted. The script's outcome comes later,
	// through reply with the id returned here and then a poll.
	int64_t run(bool old = false, const char *script = "open_chest") {
		message::ParamMap params;
		params.emplace("chest", "5");
		int result =
		    old ? session->item_server_script_old(script, &params) : session->item_server_script(script, &params);
		EXPECT_EQ(result, RES_OK);
		return transport.last().id;
	}
	void reply(int64_t id, const std::string &body, bool success = true, int status = 200) {
		ASSERT_TRUE(transport.queue_reply(id, body, success, status));
		// The queued reply reaches the Session during this update, so the slot is already set when
		// reply returns.
		backend->update();
	}
};

TEST_F(SessionTest, ScriptRequestNamesTheScriptAndTheSession) {
	run();
	EXPECT_EQ(path_of(transport.last()), "/run/open_chest/0");
	EXPECT_EQ(transport.last().method, "POST");
	// The last part of the path is the session id: 0 before any join, 9 after this one.
	session->join(9);
	run(true, "fail_with_code");
	EXPECT_EQ(path_of(transport.last()), "/run/fail_with_code/9");
}

TEST_F(SessionTest, NothingWaitingPollsAsFalseAndWritesNothing) {
	Polled p = poll();
	EXPECT_FALSE(p.handed_out);
	EXPECT_EQ(p.error.reason, lp::ERR_OK);
	int64_t id = run();
	EXPECT_FALSE(poll().handed_out) << "the reply has not arrived";
	reply(id, SCRIPT_OK);
	EXPECT_TRUE(poll().handed_out);
	EXPECT_FALSE(poll().handed_out) << "a result is handed out once";
}

TEST_F(SessionTest, ASuccessHandsOutTheCreatedEntitiesAndParameters) {
	reply(run(), SCRIPT_OK);
	Polled p = poll();
	ASSERT_TRUE(p.handed_out);
	EXPECT_EQ(p.error.reason, lp::ERR_OK);
	ASSERT_EQ(p.items.size(), 1u);
	EXPECT_EQ(p.items[0].Name, "loot");
	EXPECT_EQ(p.params.at("script"), "open_chest");
}

TEST_F(SessionTest, FailedRepliesBecomeTheSlotsError) {
	std::string long_message(300, 'q');
	// A failed request or an HTTP error with no body is reported as code 1 without a message. In
	// the last case the prefix takes 37 characters, so 218 of the 300 letters fit within the 255
	// that are kept.
	struct {
		std::string body;
		bool success;
		int status;
		std::string details;
	} cases[] = {
	    {"", true, 500, "ItemServer failed creating loot [1]"},
	    {"", false, 0, "ItemServer failed creating loot [1]"},
	    {SCRIPT_REFUSED, true, 200, "ItemServer failed creating loot [12]: no such script"},
	    {R"({"Result":{"Code":3,"Message":")" + long_message + "\"},\"Data\":{}}", true, 200,
	     ("ItemServer failed creating loot [3]: " + long_message).substr(0, 255)},
	};
	// The cases share one slot and rely on each poll emptying it.
	for (const auto &c : cases) {
		reply(run(), c.body, c.success, c.status);
		Polled p = poll();
		ASSERT_TRUE(p.handed_out) << c.details;
		EXPECT_EQ(p.error.reason, lp::ERR_UNKNOWN);
		EXPECT_EQ(std::string(p.error.details), c.details);
		EXPECT_TRUE(p.items.empty()) << "items and params are not written with an error";
		EXPECT_FALSE(poll().handed_out) << "an error is handed out once";
	}
}

TEST_F(SessionTest, FailedRepliesDetailsNeedNoMemory) {
	const larkspur::vector<Entity> created;
	const larkspur::vector<Attribute> attributes;
	const message::ParamMap params;
	struct {
		bool old;
		int code;
		const char *message;
		const char *details;
	} cases[] = {
	    {false, 3, "no loot today", "ItemServer failed creating loot [3]: no loot today"},
	    {false, 5, nullptr, "ItemServer failed creating loot [5]"},
	    {true, 4, "odd", "ItemServer failed creating loot [4]: odd"},
	    {true, 6, nullptr, "ItemServer failed creating loot [6]"},
	};
	for (const auto &c : cases) {
		// The budget is zero for the callback alone, so the details have to be stored without
		// allocating. Calling the callback directly avoids parsing a reply under that limit. A
		// null message leaves out the colon and the text after it.
		test_engine::set_allocation_budget(0);
		if (c.old)
			session->on_item_server_result_old(created, params, c.code, c.message);
		else
			session->on_item_server_result(created, attributes, attributes, params, c.code, c.message);
		test_engine::set_allocation_budget(-1);
		Polled p = poll(c.old);
		ASSERT_TRUE(p.handed_out) << c.details;
		EXPECT_EQ(p.error.reason, lp::ERR_UNKNOWN) << c.details;
		EXPECT_STREQ(p.error.details, c.details);
	}
}

// Which outcome the next poll hands out after a sequence of calls and
// replies on one slot: the latest reply counts, and a new call drops a
// success that was not polled but keeps an error.
TEST_F(SessionTest, ThePollHandsOutTheLatestOutcome) {
	enum Step { CALL, OK_FIRST, OK_SECOND, FAIL };
	struct {
		const char *what;
		std::vector<Step> steps;
		bool handed_out;
		int reason;
		const char *item;
	} cases[] = {
	    {"two successes: the second", {CALL, CALL, OK_FIRST, OK_SECOND}, true, lp::ERR_OK, "gem"},
	    {"success then error: the error", {CALL, CALL, OK_FIRST, FAIL}, true, lp::ERR_UNKNOWN, nullptr},
	    {"error then success: the success", {CALL, CALL, FAIL, OK_SECOND}, true, lp::ERR_OK, "gem"},
	    {"a new call drops a waiting success", {CALL, OK_FIRST, CALL}, false, lp::ERR_OK, nullptr},
	    {"a new call keeps a waiting error", {CALL, FAIL, CALL}, true, lp::ERR_UNKNOWN, nullptr},
	    {"an error waits through a call until a success", {CALL, FAIL, CALL, OK_SECOND}, true, lp::ERR_OK, "gem"},
	};
	for (const auto &c : cases) {
		// Ids of calls not yet answered, oldest first; each reply step answers the front one. For
		// CALL, FAIL, CALL, OK_SECOND the second call leaves the error waiting, then the success
		// replaces it and the poll gives "gem".
		std::vector<int64_t> open;
		for (Step s : c.steps) {
			if (s == CALL) {
				open.push_back(run());
				continue;
			}
			ASSERT_FALSE(open.empty()) << c.what;
			int64_t id = open.front();
			open.erase(open.begin());
			reply(id, s == FAIL ? SCRIPT_REFUSED : s == OK_FIRST ? SCRIPT_OK : SCRIPT_OK_TWO);
		}
		Polled p = poll();
		EXPECT_EQ(p.handed_out, c.handed_out) << c.what;
		EXPECT_EQ(p.error.reason, c.reason) << c.what;
		if (c.item) {
			ASSERT_FALSE(p.items.empty()) << c.what;
			EXPECT_EQ(p.items[0].Name, c.item) << c.what;
		}
		EXPECT_FALSE(poll().handed_out) << c.what << ": the next poll";
		// Calls left open are answered and the result is polled away, so the next case begins with
		// an empty slot.
		for (int64_t id : open)
			reply(id, SCRIPT_OK);
		poll();
	}
}

// A run that cannot start answers as a connect that cannot start does, and
// no reply will come for it: a success that waits stays to be handed out.
TEST_F(SessionTest, AScriptThatCannotStartLeavesTheSlotAsItWas) {
	for (bool old : {false, true}) {
		SCOPED_TRACE(old ? "old slot" : "script slot");
		reply(run(old), SCRIPT_OK);
		const size_t sent = transport.requests.size();
		transport.fail_next_start();
		message::ParamMap params;
		EXPECT_EQ(old ? session->item_server_script_old("open_chest", &params)
		              : session->item_server_script("open_chest", &params),
		          RES_COMM_ERROR);
		EXPECT_EQ(transport.requests.size(), sent);
		Polled p = poll(old);
		ASSERT_TRUE(p.handed_out) << "the earlier result still waits";
		ASSERT_EQ(p.items.size(), 1u);
		EXPECT_EQ(p.items[0].Name, "loot");
		EXPECT_FALSE(poll(old).handed_out);
	}
}

TEST_F(SessionTest, TheTwoSlotsAreIndependent) {
	reply(run(true), SCRIPT_OK_TWO);
	EXPECT_FALSE(poll(false).handed_out);
	// The other slot fails while the old one holds a success, so a shared error or a shared item
	// list would show in the checks below.
	reply(run(false), SCRIPT_REFUSED);
	Polled old_slot = poll(true);
	ASSERT_TRUE(old_slot.handed_out);
	EXPECT_EQ(old_slot.error.reason, lp::ERR_OK);
	ASSERT_EQ(old_slot.items.size(), 2u);
	// The largest unsigned 32-bit id must come through parsing and the slot unchanged.
	EXPECT_EQ(uint32_t(old_slot.items[1].EntityId), 4294967295u);
	EXPECT_EQ(old_slot.params.at("second"), "yes");
	EXPECT_EQ(poll(false).error.reason, lp::ERR_UNKNOWN);
}

TEST_F(SessionTest, GameSessionCallsPassTheGameManagersCodesOn) {
	EXPECT_EQ(session->start(), RES_OK);
	EXPECT_EQ(session->join(7), RES_OK);
	EXPECT_EQ(session->get_session_id(), 7);
	// Joining sets the id at once, but no reply has been delivered, so the game manager has no
	// active session to end or stop.
	EXPECT_EQ(session->end_of_round(), RES_NO_ACTIVE_SESSION);
	EXPECT_EQ(session->stop(), RES_NO_ACTIVE_SESSION);
	session->set_heartbeat_interval(3);
	EXPECT_EQ(session->get_state(), lp::SESSION_NONE) << "calls never change the state";
	EXPECT_EQ(session->get_error().reason, lp::ERR_OK);
	EXPECT_TRUE(test_engine::logs().empty()) << "the Session logs none of these";
}

TEST_F(SessionTest, ListenerOperationsSetStateErrorAndId) {
	session->join(5);
	// Carries a state and an error together, and both must be recorded. The 9 passed here does not
	// replace the joined id 5.
	session->on_game_session_updated(9, STATE_RUNNING, 1, "boom");
	EXPECT_EQ(session->get_session_id(), 5);
	EXPECT_EQ(session->get_state(), lp::SESSION_ACTIVE);
	EXPECT_EQ(plugin_lines("info", "Session::on_game_session_updated STATE_RUNNING session 5"), 1u);
	EXPECT_EQ(plugin_lines("error", "Session Error7: boom"), 1u);
	ErrorInfo e = session->get_error();
	EXPECT_EQ(e.reason, lp::ERR_SESSION_GENERIC);
	EXPECT_STREQ(e.details, "boom");
	// Reading the error also clears it, so the second read finds none.
	EXPECT_EQ(session->get_error().reason, lp::ERR_OK);

	struct {
		void (*act)(Session &);
		int state;
		int reason;
	} cases[] = {
	    {[](Session &s) { s.on_game_session_updated(0, STATE_EOR, 0, nullptr); }, lp::SESSION_END_OF_ROUND, 0},
	    {[](Session &s) { s.on_game_session_joined(0, 0, 4, 0, "full"); }, lp::SESSION_ERROR, lp::ERR_SESSION_JOIN},
	    {[](Session &s) { s.on_game_session_joined(0, 0, 0, 0, nullptr); }, lp::SESSION_ACTIVE, 0},
	    {[](Session &s) { s.on_game_session_left(0, 2, "stuck"); }, lp::SESSION_ERROR, lp::ERR_SESSION_LEAVE},
	    {[](Session &s) { s.on_game_session_error(0, 0, "odd"); }, lp::SESSION_ERROR, lp::ERR_SESSION_GENERIC},
	    {[](Session &s) { s.on_game_session_updated(0, STATE_DELETED, 0, nullptr); }, lp::SESSION_NONE, 0},
	    {[](Session &s) { s.on_game_session_updated(0, 99, 0, nullptr); }, lp::SESSION_NONE, 0},
	};
	// The cases run in order on one Session. Each read of the error clears it, so no case sees the
	// reason left by the one before.
	for (const auto &c : cases) {
		c.act(*session);
		EXPECT_EQ(session->get_state(), c.state);
		EXPECT_EQ(session->get_error().reason, c.reason);
	}
	EXPECT_EQ(session->get_session_id(), 0) << "a deleted game session resets the id";
	// One line for the whole table: the deletion resets the Session, the unknown state 99 after it
	// does not.
	EXPECT_EQ(plugin_lines("info", "Session::reset()"), 1u);
}

TEST_F(SessionTest, ErrorDetailsAreCutAt255Characters) {
	std::string message(300, 'e');
	session->set_error(lp::ERR_SESSION_GENERIC, message.c_str());
	ErrorInfo e = session->get_error();
	// A length of exactly 255 also shows that the cut text is still terminated.
	EXPECT_EQ(strlen(e.details), 255u);
	EXPECT_EQ(std::string(e.details), message.substr(0, 255));
}

TEST_F(SessionTest, ClearingASlotDropsWhatWaits) {
	// One slot is cleared while an error waits and the other while a success waits, so both kinds
	// are shown to be dropped.
	reply(run(), SCRIPT_REFUSED);
	session->clear_item_server_result();
	EXPECT_FALSE(poll().handed_out);
	reply(run(true), SCRIPT_OK);
	session->clear_item_server_result_old();
	EXPECT_FALSE(poll(true).handed_out);
}

} // namespace
} // namespace plugin_test
