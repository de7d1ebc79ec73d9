// The hub's connection state machine on the recording transport and a clock
// the test sets: every transition with what the state listener is told, the
// heartbeat's timing and retry rule (a hung heartbeat included), replies of
// an earlier connection, disconnect, the exception guard, and the hub's life
// cycle and memory.
#include "larkspur/game_manager.h"
#include "larkspur/tests/support/hub_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

using larkspur_test::envelope;
using larkspur_test::Events;
using larkspur_test::HubTest;
using larkspur_test::state_event;

namespace {

// The error-level line logged when a reply's body cannot be read as JSON and the exception reaches
// the guard around update(). BrokenJsonResetsTheHubThroughTheGuard expects the same text whichever
// reply was broken.
const char *const GUARD_LINE =
    "Caught LarkspurInvalidArgument, probably broken JSON: invalid json, missing result data";

// ---------------------------------------------------------------------------
// Connect

TEST_F(HubTest, ConnectSendsTheTitlePathAndTellsConnecting) {
	// The title goes into the path as a signed decimal with no range check, so a negative number
	// and the largest 32-bit int must both pass through unchanged.
	struct Case {
		int title;
		const char *path;
	} cases[] = {{7, "/connect/7/1"}, {-3, "/connect/-3/1"}, {2147483647, "/connect/2147483647/1"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		// Needed from the second case on: the failed reply that ended the case before also told
		// the listener of the fall back to STATE_INITIALIZED.
		events.clear();
		ASSERT_EQ(larkspur::RES_OK, hub->connect(c.title, &states, 0));
		EXPECT_EQ(Events{state_event(1, 0, nullptr, 0)}, events);
		EXPECT_EQ("GET", transport.last().method);
		EXPECT_EQ(auth_url(c.path), transport.last().url);
		EXPECT_EQ(impl, transport.last().context);
		EXPECT_EQ(c.title, impl->title_number);
		answer(last_id(), "", false, 0); // back to STATE_INITIALIZED for the next case
	}
}

TEST_F(HubTest, ConnectOutsideInitializedIsRefusedAndKeepsTheListener) {
	const int states_to_try[] = {larkspur::STATE_CONNECTING, larkspur::STATE_CONNECTED, larkspur::STATE_AUTHENTICATING,
	                             larkspur::STATE_AUTHENTICATED};
	for (int s : states_to_try) {
		SCOPED_TRACE(s);
		restart();
		drive_to(s);
		const size_t before = sent();
		// This second recorder writes to the same event list, so a call to either listener would
		// show up there. It dies at the end of the pass, so a hub that kept its address would be
		// left with a dangling pointer.
		larkspur_test::StateRecorder other(events);
		EXPECT_EQ(larkspur::RES_INVALID_STATE, hub->connect(8, &other, 0));
		EXPECT_TRUE(events.empty());
		EXPECT_EQ(before, sent());
		EXPECT_EQ(&states, impl->state_listener);
		EXPECT_EQ(s, state());
	}
}

TEST_F(HubTest, ConnectRepliesFollowTheTable) {
	// In state_event the new state comes first and the old one second, then the message and the
	// code: (0, 1, ...) is CONNECTING falling back to INITIALIZED. Only a refusal by the backend
	// passes on its own message and code, such as 17; a bad status, a failed transfer or an
	// unusable token all tell "Invalid connection request" with code 0. The last number of the log
	// line is the HTTP status, 0 when the transfer failed.
	struct Case {
		const char *name;
		bool success;
		int status;
		// The doubled backslashes leave JSON escapes in the body, which parsing turns into a real
		// CR LF or NUL. The token is sent as a header value on later requests, where a line break
		// would end that header and begin another, so such a reply is refused although its status
		// is 200.
		std::string body;
		int state;
		std::string event;
		char level;
		std::string line;  // empty: none expected
		const char *token; // header afterwards, null: none
	} cases[] = {
	    {"accepted", true, 200, connect_body("tok-1"), 2, state_event(2, 1, nullptr, 0), 0, "", "tok-1"},
	    {"status 500", true, 500, envelope(1, "boom"), 0, state_event(0, 1, "Invalid connection request", 0), 'w',
	     "Error performing connection request 100(100) - 500", nullptr},
	    {"transfer failed", false, 0, "", 0, state_event(0, 1, "Invalid connection request", 0), 'w',
	     "Error performing connection request 100(100) - 0", nullptr},
	    {"title disabled", true, 200, envelope(17, "Title is disabled"), 0, state_event(0, 1, "Title is disabled", 17),
	     'w', "Backend connection failed with message: Title is disabled", nullptr},
	    {"token with CR LF", true, 200, connect_body("tok\\r\\nx-evil: 1"), 0,
	     state_event(0, 1, "Invalid connection request", 0), 'w', "Error performing connection request 100(100) - 200",
	     nullptr},
	    {"token with NUL", true, 200, connect_body("tok\\u0000x"), 0,
	     state_event(0, 1, "Invalid connection request", 0), 'w', "Error performing connection request 100(100) - 200",
	     nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		ASSERT_EQ(larkspur::RES_OK, hub->connect(7, &states, 0));
		// Drops the CONNECTING event of the call above, so that the comparison below covers just
		// what the reply caused.
		events.clear();
		answer(last_id(), c.body, c.success, c.status);
		EXPECT_EQ(c.state, state());
		EXPECT_EQ(Events{c.event}, events);
		if (!c.line.empty()) {
			EXPECT_TRUE(logger.has(c.level, c.line.c_str())) << logger.count << " lines";
		}
		if (c.token) {
			EXPECT_EQ(c.token, transport.headers["x-lk-connection-token"]);
		} else {
			EXPECT_EQ(0u, transport.headers.count("x-lk-connection-token"));
		}
	}
}

// A token goes into a header line as it came: every control character but
// tab is refused there, and the connection with it.
TEST_F(HubTest, TokensWithAControlCharacterAreRefused) {
	struct Case {
		const char *name;
		const char *json; // the token as a JSON text
		const char *sent; // the header value, null: refused
	} cases[] = {
	    {"plain", "tok", "tok"},
	    {"tab", "a\\tb", "a\tb"},
	    {"space and UTF-8", "a b \\u00e9", "a b \xC3\xA9"},
	    {"vertical tab", "a\\u000bb", nullptr},
	    {"form feed", "a\\fb", nullptr},
	    {"escape", "a\\u001b[0m", nullptr},
	    {"unit separator", "a\\u001f", nullptr},
	    {"start of heading", "\\u0001a", nullptr},
	    {"delete", "a\\u007f", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		for (bool login : {false, true}) {
			SCOPED_TRACE(login ? "login token" : "connection token");
			restart();
			const char *header = login ? "x-lk-auth-token" : "x-lk-connection-token";
			if (login) {
				drive_to(larkspur::STATE_AUTHENTICATING);
				answer(last_id(), envelope(0, "", std::string("{\"Token\":\"") + c.json + "\",\"UserId\":7}"));
			} else {
				ASSERT_EQ(larkspur::RES_OK, hub->connect(7, &states, 0));
				events.clear();
				answer(last_id(), connect_body(c.json));
			}
			if (c.sent) {
				EXPECT_EQ(c.sent, transport.headers[header]);
				EXPECT_EQ(login ? larkspur::STATE_AUTHENTICATING : larkspur::STATE_CONNECTED, state());
			} else {
				EXPECT_EQ(0u, transport.headers.count(header));
				EXPECT_EQ(Events{state_event(0, login ? 3 : 1, "Invalid connection request", 0)}, events);
			}
		}
	}
}

// The listener hears of CONNECTING before the transport is asked to start, so a failed start has
// to be told as a second step back to INITIALIZED, besides the returned code. The refusal holds
// for one start, and the second connect shows that the hub is usable at once.
TEST_F(HubTest, ConnectThatCannotStartAnswersCommErrorAndStartsOver) {
	transport.fail_next_start();
	EXPECT_EQ(larkspur::RES_COMM_ERROR, hub->connect(7, &states, 0));
	EXPECT_EQ((Events{state_event(1, 0, nullptr, 0), state_event(0, 1, "Invalid connection request", 0)}), events);
	EXPECT_EQ(larkspur::STATE_INITIALIZED, state());
	EXPECT_EQ(larkspur::RES_OK, hub->connect(7, &states, 0));
}

TEST_F(HubTest, GoodConnectReplyOutsideConnectingIsLoggedAndIgnored) {
	ASSERT_EQ(larkspur::RES_OK, hub->connect(7, &states, 0));
	const int64_t connect_id = last_id();
	// The reset leaves the connect request in flight. No newer connect follows, so its reply still
	// belongs to the latest connection and the state check is what must stop it; hence the error
	// line here and not the "earlier connection" line of the tests further down.
	reset_through_guard();
	events.clear();
	logger.clear();
	answer(connect_id, connect_body());
	EXPECT_TRUE(logger.has('e', "Received connect reply but Hub is not in STATE_CONNECTING"));
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(larkspur::STATE_INITIALIZED, state());
	EXPECT_EQ(0u, transport.headers.count("x-lk-connection-token"));
}

TEST_F(HubTest, TitlePropertiesHoldOnlyTheLatestConnect) {
	ASSERT_EQ(larkspur::RES_OK, hub->connect(7, &states, 0));
	answer(last_id(), connect_body("a", "{\"first\":\"1\",\"shared\":\"x\"}"));
	ASSERT_EQ(larkspur::RES_OK, hub->disconnect());
	answer(last_id(), "");
	ASSERT_EQ(larkspur::RES_OK, hub->connect(7, &states, 0));
	// "shared" is in both replies and "first" only in the old one. Merging the new properties into
	// the old map would give three entries, so a size of 2 proves that the map was replaced.
	answer(last_id(), connect_body("b", "{\"second\":\"2\",\"shared\":\"y\"}"));
	const auto &properties = hub->get_title_properties();
	ASSERT_EQ(2u, properties.size());
	EXPECT_EQ("2", properties.at("second"));
	EXPECT_EQ("y", properties.at("shared"));
	EXPECT_EQ("b", transport.headers["x-lk-connection-token"]);
}

// ---------------------------------------------------------------------------
// Heartbeats

size_t heartbeats(const larkspur_test::RecordingTransport &transport) {
	// Counts over the whole record of the transport, answered requests included, so the number
	// only grows until restart() gives a fresh hub and transport record.
	size_t n = 0;
	for (const auto &r : transport.requests)
		n += r.url == std::string(larkspur::get_auth_url()) + "/heartbeat" ? 1 : 0;
	return n;
}

TEST_F(HubTest, HeartbeatsFollowThirtySecondsAfterConnect) {
	connect_ok(); // at T = 1000
	// The first heartbeat is due at 1000 + 30 = 1030, so one second earlier nothing may be sent.
	update_at(1029);
	EXPECT_EQ(0u, heartbeats(transport));
	update_at(1030);
	ASSERT_EQ(1u, heartbeats(transport));
	EXPECT_EQ("GET", transport.last().method);
	EXPECT_EQ("conn-token", transport.last().headers.at("x-lk-connection-token"));
	answer(last_id(), envelope(0, ""));
	EXPECT_EQ(1060, impl->next_heartbeat_time);
	update_at(1059);
	EXPECT_EQ(1u, heartbeats(transport));
	update_at(1060);
	EXPECT_EQ(2u, heartbeats(transport));
	EXPECT_TRUE(events.empty());
}

// One failure kind per case; each runs the whole retry road.
TEST_F(HubTest, ThreeFailedHeartbeatsEndTheConnection) {
	// The kinds must act alike: a transfer that failed and a finished one with a bad status both
	// use up a retry. With failures at 1030, 1060 and 1075 the connection is lost 45 s after the
	// first heartbeat was sent.
	struct Case {
		const char *name;
		bool success;
		int status;
	} cases[] = {{"transfer failed", false, 0}, {"status 500", true, 500}, {"status 404", true, 404}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		connect_ok();
		update_at(1030);
		answer(last_id(), "", c.success, c.status);
		EXPECT_TRUE(logger.has('w', "Error performing ping, 2 retries left"));
		EXPECT_EQ(1060, impl->next_heartbeat_time); // 30 s after the first failure
		update_at(1059);
		EXPECT_EQ(1u, heartbeats(transport));
		update_at(1060);
		answer(last_id(), "", c.success, c.status);
		EXPECT_TRUE(logger.has('w', "Error performing ping, 1 retries left"));
		EXPECT_EQ(1075, impl->next_heartbeat_time); // 15 s after the second
		update_at(1074);
		EXPECT_EQ(2u, heartbeats(transport));
		EXPECT_TRUE(events.empty());
		update_at(1075);
		answer(last_id(), "", c.success, c.status);
		EXPECT_TRUE(logger.has('e', "Failed pinging backend after 3 retries"));
		EXPECT_EQ(Events{state_event(0, 2, "Lost connection to backend", 0)}, events);
		// Far beyond any due time, so only the state can be what holds the heartbeat back.
		update_at(1200);
		EXPECT_EQ(3u, heartbeats(transport)) << "no heartbeat below STATE_CONNECTED";
	}
}

TEST_F(HubTest, ForbiddenHeartbeatLosesAuthorizationAndKeepsTheCount) {
	for (bool success : {true, false}) {
		SCOPED_TRACE(success);
		restart();
		// Any state from CONNECTED up sends heartbeats; this one also shows that the listener is
		// told the state really left, 3.
		drive_to(larkspur::STATE_AUTHENTICATING);
		update_at(1030);
		// An ordinary failure first, so that the count is 1 and a 403 that raised or cleared it
		// would be noticed.
		answer(last_id(), "", true, 500);
		ASSERT_EQ(1, impl->heartbeat_failures);
		update_at(1060);
		events.clear();
		// A 403 skips the retries and resets the hub at once, whether or not the transport calls
		// the transfer a success. It also leaves the due time alone: 1090 is the 1060 of sending
		// plus 30.
		answer(last_id(), "", success, 403);
		EXPECT_EQ(Events{state_event(0, 3, "Lost authorization", 18)}, events);
		EXPECT_EQ(1, impl->heartbeat_failures);
		EXPECT_EQ(1090, impl->next_heartbeat_time);
	}
}

TEST_F(HubTest, SuccessAfterTwoFailuresClearsTheCount) {
	connect_ok();
	update_at(1030);
	answer(last_id(), "", false, 0);
	update_at(1060);
	answer(last_id(), "", false, 0);
	ASSERT_EQ(2, impl->heartbeat_failures);
	update_at(1075);
	now() = 1077; // the reply comes two seconds later
	answer(last_id(), envelope(0, ""));
	EXPECT_EQ(0, impl->heartbeat_failures);
	// Measured from the reply and not from the sending: 1077 + 30 = 1107, where 1075 + 30 would
	// give 1105.
	EXPECT_EQ(1107, impl->next_heartbeat_time);
	update_at(1107);
	answer(last_id(), "", false, 0);
	EXPECT_TRUE(logger.has('w', "Error performing ping, 2 retries left"));
	// Without the cleared count this failure would have been the third and would have ended the
	// connection.
	EXPECT_TRUE(events.empty());
}

TEST_F(HubTest, ReconnectAfterALostConnectionStartsACleanCount) {
	connect_ok();
	for (int64_t t : {1030, 1060, 1075}) {
		update_at(t);
		answer(last_id(), "", false, 0);
	}
	ASSERT_EQ(larkspur::STATE_INITIALIZED, state());
	now() = 2000;
	connect_ok();
	// Losing the connection leaves the count at 3, so the new connection has to clear it.
	// Otherwise the single failure at 2030 would already be one too many and the state would not
	// stay CONNECTED.
	EXPECT_EQ(0, impl->heartbeat_failures);
	update_at(2030);
	answer(last_id(), "", false, 0);
	EXPECT_TRUE(logger.has('w', "Error performing ping, 2 retries left"));
	EXPECT_EQ(larkspur::STATE_CONNECTED, state());
}

TEST_F(HubTest, FailureCountStopsAtItsLargestValue) {
	connect_ok();
	// The count is a 16-bit signed number. The first pass takes it from 32766 to 32767; the second
	// must leave it there, since a wrap to a negative value would look like a connection with
	// retries to spare.
	impl->heartbeat_failures = INT16_MAX - 1;
	for (int64_t t : {1030, 1060}) {
		// The failure of the first pass ended the connection. Setting the state by hand brings
		// heartbeats back without a connect, which would clear the count.
		impl->state = larkspur::STATE_CONNECTED;
		update_at(t);
		answer(last_id(), "", false, 0);
		EXPECT_EQ(INT16_MAX, impl->heartbeat_failures);
	}
	EXPECT_TRUE(logger.has('e', "Failed pinging backend after 32767 retries"));
}

TEST_F(HubTest, UnansweredHeartbeatCountsAsFailedWhenTheNextFallsDue) {
	connect_ok();
	update_at(1030);
	const int64_t first = last_id();
	// No reply and no timeout from the transport is needed: when the next heartbeat falls due, the
	// one still awaited is counted as failed and a new one is sent. The gaps are the usual 30 s
	// and then 15 s, but each failure is noticed one gap late, so the loss comes at 1105 and not
	// at 1075.
	update_at(1060); // the first is still unanswered
	EXPECT_TRUE(logger.has('w', "Error performing ping, 2 retries left"));
	EXPECT_EQ(2u, heartbeats(transport));
	EXPECT_EQ(1090, impl->next_heartbeat_time);
	update_at(1089);
	EXPECT_EQ(2u, heartbeats(transport));
	update_at(1090);
	EXPECT_TRUE(logger.has('w', "Error performing ping, 1 retries left"));
	EXPECT_EQ(3u, heartbeats(transport));
	EXPECT_EQ(1105, impl->next_heartbeat_time);
	EXPECT_TRUE(events.empty());
	update_at(1105);
	EXPECT_TRUE(logger.has('e', "Failed pinging backend after 3 retries"));
	EXPECT_EQ(Events{state_event(0, 2, "Lost connection to backend", 0)}, events);
	EXPECT_EQ(3u, heartbeats(transport)) << "nothing sent once the connection is lost";

	// The first one's reply, when it finally comes, was counted already.
	events.clear();
	// A good reply would normally clear the count. This one is no longer the awaited heartbeat, so
	// the count stays at 3 even though no newer connection has begun.
	answer(first, envelope(0, ""));
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(3, impl->heartbeat_failures);
	EXPECT_TRUE(logger.has(
	    'i',
	    ("Ignoring heartbeat reply " + std::to_string(first) + ": not the heartbeat awaited on connection 1").c_str()));
}

// A long frame of the game thread (a level load): the server answers every
// heartbeat at once, but the reply waits in the transport until the frame
// after the stall, past the next due time.
TEST_F(HubTest, AHeartbeatAnsweredDuringAStalledFrameIsNoFailure) {
	struct Case {
		const char *name;
		int stalls; // of 35 s each, one frame after each
	} cases[] = {{"one stall", 1}, {"three stalls, one frame between", 3}, {"ten stalls", 10}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		connect_ok();
		int64_t t = 1030;
		update_at(t); // the first heartbeat goes out
		size_t answered = 0;
		for (int i = 0; i < c.stalls; ++i) {
			for (const larkspur_test::RecordedRequest &r : transport.requests)
				if (!r.answered && r.url == auth_url("/heartbeat") && transport.queue_reply(r.id, envelope(0, "")))
					++answered;
			t += 35;
			update_at(t);
		}
		EXPECT_EQ(0, logger.count) << "first line: " << (logger.count ? logger.lines[0] : "");
		EXPECT_TRUE(events.empty());
		EXPECT_EQ(0, impl->heartbeat_failures);
		EXPECT_EQ(larkspur::STATE_CONNECTED, state());
		EXPECT_LE(static_cast<size_t>((c.stalls + 1) / 2), answered) << "a heartbeat went out every other stall";
	}
}

TEST_F(HubTest, HeartbeatThatCannotStartFailsAtTheNextDueTime) {
	connect_ok();
	transport.fail_next_start();
	update_at(1030);
	EXPECT_EQ(0u, heartbeats(transport));
	// A failed start is not counted on the spot. It leaves a heartbeat without an answer, which
	// the next due time at 1060 counts like a hung one before sending again.
	EXPECT_EQ(0, impl->heartbeat_failures);
	update_at(1060);
	EXPECT_EQ(1, impl->heartbeat_failures);
	EXPECT_EQ(1u, heartbeats(transport));
}

// ---------------------------------------------------------------------------
// Replies of an earlier connection

TEST_F(HubTest, RepliesOfAnEarlierConnectionAreDropped) {
	// Each outcome could harm connection B in its own way: a 403 or a failed transfer could reset
	// it, and a success could install an old token or profile.
	struct Case {
		const char *name;
		bool success;
		int status;
	} cases[] = {{"403", true, 403}, {"failed transfer", false, 0}, {"success", true, 200}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		// Connection A: a heartbeat in flight when the connection is lost.
		connect_ok();
		update_at(1030);
		// Ids are noted right after each call, because last_id() moves on with the next request
		// and the replies are given out of order later on.
		const int64_t old_heartbeat = last_id();
		ASSERT_EQ(larkspur::RES_OK, hub->disconnect());
		answer(last_id(), "");
		// Connection A2: a connect in flight when the guard resets the hub.
		ASSERT_EQ(larkspur::RES_OK, hub->connect(7, &states, 0));
		const int64_t old_connect = last_id();
		// Puts the hub back in INITIALIZED, where a new connect is allowed, while the old connect
		// request stays open for a late reply.
		reset_through_guard();
		// Connection A3: the login road and a disconnect in flight when the
		// guard resets the hub.
		connect_ok();
		authenticate_steam();
		struct Stale {
			int64_t id;
			const char *what;
			std::string body;
		};
		// The bodies are well formed and would take effect if they were accepted: a Token for the
		// header, a profile with id 9. The checks below look for exactly these traces.
		std::vector<Stale> stale;
		stale.push_back({last_id(), "authentication", envelope(0, "", R"({"Token":"old","UserId":7})")});
		ASSERT_EQ(larkspur::RES_OK, hub->request_user_info("a@b", "a"));
		stale.push_back({last_id(), "user info", envelope(0, "")});
		ASSERT_EQ(larkspur::RES_OK, hub->create_profile("hero", "starting_equipment"));
		stale.push_back({last_id(), "profile creation", envelope(0, "", R"({"Profiles":[]})")});
		ASSERT_EQ(larkspur::RES_OK, hub->select_profile(9));
		stale.push_back(
		    {last_id(), "profile selection", envelope(0, "", R"({"Profile":{"ProfileId":9,"Name":"old","Data":""}})")});
		ASSERT_EQ(larkspur::RES_OK, hub->disconnect());
		stale.push_back({last_id(), "disconnect", envelope(0, "")});
		reset_through_guard();
		// Connection B.
		ASSERT_EQ(larkspur::RES_OK, hub->connect(8, &states, 0));
		const int64_t connect_b = last_id();
		events.clear();
		logger.clear();

		// These arrive while B is CONNECTING, the very state in which the old connect reply would
		// be taken for B's own if only the state were checked.
		answer(old_heartbeat, c.success ? envelope(0, "") : "", c.success, c.status);
		answer(old_connect, c.success ? connect_body("old") : "", c.success, c.status);
		for (const Stale &r : stale)
			answer(r.id, c.success ? r.body : "", c.success, c.status);
		EXPECT_TRUE(events.empty());
		EXPECT_EQ(larkspur::STATE_CONNECTING, state());
		EXPECT_EQ(connect_b, last_id()) << "a stale reply sent a request";
		EXPECT_EQ(0u, transport.headers.count("x-lk-auth-token"));
		EXPECT_EQ(0, hub->data_manager()->profile_id());
		EXPECT_TRUE(logger.has(
		    'i', ("Ignoring connect reply " + std::to_string(old_connect) + " of an earlier connection").c_str()));
		for (const Stale &r : stale)
			EXPECT_TRUE(logger.has('i', ("Ignoring " + std::string(r.what) + " reply " + std::to_string(r.id) +
			                             " of an earlier connection")
			                                .c_str()))
			    << r.what;

		// Dropping the stale replies must not use up B's own: its connect reply is still accepted
		// and brings its token.
		answer(connect_b, connect_body("new"));
		EXPECT_EQ(Events{state_event(2, 1, nullptr, 0)}, events);
		EXPECT_EQ("new", transport.headers["x-lk-connection-token"]);
	}
}

TEST_F(HubTest, RepliesBeforeAConnectThatCannotStartAreDropped) {
	struct Case {
		const char *name;
		bool success;
		int status;
	} cases[] = {{"failed transfer", false, 0}, {"success", true, 200}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		connect_ok();
		authenticate_steam();
		const int64_t login = last_id();
		ASSERT_EQ(larkspur::RES_OK, hub->select_profile(9));
		const int64_t selection = last_id();
		reset_through_guard();
		transport.fail_next_start();
		// Calling connect is enough to make the requests before it stale, even though this one
		// never leaves the transport and the hub ends in INITIALIZED. If the connection moved on
		// only with a started request, the two replies below would still count as current.
		ASSERT_EQ(larkspur::RES_COMM_ERROR, hub->connect(8, &states, 0));
		events.clear();
		logger.clear();

		answer(login, c.success ? envelope(0, "", R"({"Token":"old","UserId":7})") : "", c.success, c.status);
		answer(selection, c.success ? envelope(0, "", R"({"Profile":{"ProfileId":9,"Name":"old","Data":""}})") : "",
		       c.success, c.status);
		EXPECT_TRUE(events.empty());
		EXPECT_EQ(larkspur::STATE_INITIALIZED, state());
		EXPECT_EQ(0, hub->data_manager()->profile_id());
		EXPECT_TRUE(logger.has(
		    'i',
		    ("Ignoring profile selection reply " + std::to_string(selection) + " of an earlier connection").c_str()));
	}
}

// ---------------------------------------------------------------------------
// Disconnect

TEST_F(HubTest, DisconnectBelowConnectedIsRefused) {
	// Disconnect cannot be used to cancel a connect under way; it needs at least CONNECTED.
	for (int s : {larkspur::STATE_INITIALIZED, larkspur::STATE_CONNECTING}) {
		SCOPED_TRACE(s);
		restart();
		drive_to(s);
		const size_t before = sent();
		EXPECT_EQ(larkspur::RES_INVALID_STATE, hub->disconnect());
		EXPECT_EQ(before, sent());
		EXPECT_TRUE(events.empty());
	}
}

TEST_F(HubTest, DisconnectReplyOfAnyOutcomeResets) {
	struct Case {
		int from;
		bool success;
		int status;
	} cases[] = {{larkspur::STATE_CONNECTED, true, 200},
	             {larkspur::STATE_AUTHENTICATING, true, 500},
	             {larkspur::STATE_AUTHENTICATED, true, 200},
	             {larkspur::STATE_AUTHENTICATED, false, 0},
	             {larkspur::STATE_CONNECTED, false, 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.from) + (c.success ? " ok" : " failed"));
		restart();
		drive_to(c.from);
		ASSERT_EQ(larkspur::RES_OK, hub->disconnect());
		EXPECT_EQ(auth_url("/disconnect"), transport.last().url);
		// Saved because the heartbeat sent at 1030 becomes the last request before the disconnect
		// is answered.
		const int64_t id = last_id();
		EXPECT_TRUE(events.empty());
		update_at(1030); // heartbeats go on until the reply
		EXPECT_EQ(1u, heartbeats(transport));
		// Neither the status nor the body matters: the listener gets the same event with no
		// message and code 0, even after a 500 or a failed transfer.
		answer(id, "not even json", c.success, c.status);
		EXPECT_EQ(Events{state_event(0, c.from, nullptr, 0)}, events);
	}
}

TEST_F(HubTest, DisconnectThatCannotStartChangesNothing) {
	connect_ok();
	transport.fail_next_start();
	// Unlike a connect that cannot start, this one leaves the hub in its state, still connected,
	// and the caller learns of it only from the return value.
	EXPECT_EQ(larkspur::RES_COMM_ERROR, hub->disconnect());
	EXPECT_EQ(larkspur::STATE_CONNECTED, state());
	EXPECT_TRUE(events.empty());
}

// ---------------------------------------------------------------------------
// The guard

TEST_F(HubTest, BrokenJsonResetsTheHubThroughTheGuard) {
	struct Case {
		const char *name;
		int from;
	} cases[] = {{"connect reply", larkspur::STATE_CONNECTING},
	             {"heartbeat reply", larkspur::STATE_CONNECTED},
	             {"login reply", larkspur::STATE_AUTHENTICATING},
	             {"data manager reply", larkspur::STATE_AUTHENTICATED}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		drive_to(c.from);
		// The heartbeat has to be sent first, so that last_id() below names it and not the
		// answered connect.
		if (c.from == larkspur::STATE_CONNECTED)
			update_at(1030);
		if (c.from == larkspur::STATE_AUTHENTICATED) {
			reset_through_guard();
		} else {
			// After a restart the connect is request 0 and the login request 1.
			answer(c.from == larkspur::STATE_AUTHENTICATING ? transport.requests[1].id : last_id(), "<html>");
		}
		EXPECT_TRUE(logger.has('e', GUARD_LINE)) << logger.count << " lines";
		// The listener gets neither message nor code for a guard reset; the cause is found only in
		// the log.
		EXPECT_EQ(Events{state_event(0, c.from, nullptr, 0)}, events);
		EXPECT_EQ(larkspur::STATE_INITIALIZED, state());
		// Listeners and managers survive the reset.
		EXPECT_EQ(&states, impl->state_listener);
		EXPECT_NE(nullptr, hub->data_manager());
	}
}

TEST_F(HubTest, RepliesBehindTheOneThatThrewWaitForTheNextUpdate) {
	ASSERT_EQ(larkspur::RES_OK, hub->connect(7, &states, 0));
	const int64_t connect_id = last_id();
	events.clear();
	hub->data_manager()->load_entities(nullptr, nullptr, 0);
	// The order of the two matters: replies are delivered as queued, so the broken one throws
	// first and the good connect reply is the one left behind it.
	ASSERT_TRUE(transport.queue_reply(last_id(), "broken"));
	ASSERT_TRUE(transport.queue_reply(connect_id, connect_body()));
	hub->update();
	EXPECT_EQ(Events{state_event(0, 1, nullptr, 0)}, events);
	EXPECT_FALSE(logger.has('e', "Received connect reply but Hub is not in STATE_CONNECTING"))
	    << "the reply behind the one that threw came in the same update";
	// The reply was kept, not lost. It now finds the hub in INITIALIZED, which is why it is logged
	// as an error and does not connect.
	hub->update();
	EXPECT_TRUE(logger.has('e', "Received connect reply but Hub is not in STATE_CONNECTING"));
}

// ---------------------------------------------------------------------------
// Life cycle and memory

TEST_F(HubTest, DestroyWhileConnectedSendsNothingAndTellsNoOne) {
	drive_to(larkspur::STATE_AUTHENTICATED);
	hub->init_game_manager(nullptr);
	// Sends a heartbeat that is never answered, so that destroy has a request in flight to drop.
	update_at(1030);
	const size_t before = sent();
	destroy_hub();
	EXPECT_EQ(before, sent());
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(nullptr, larkspur::get_data_manager());
	EXPECT_EQ(0, transport.active_requests()) << "requests in flight are dropped";
}

TEST_F(HubTest, ManagersAreMadeOnceAndTheDataManagerIsCurrent) {
	larkspur::DataManager *data = hub->data_manager();
	EXPECT_EQ(data, larkspur::get_data_manager());
	hub->init_data_manager();
	EXPECT_EQ(data, hub->data_manager());
	EXPECT_EQ(nullptr, hub->game_manager());
	larkspur::GameManager *game = hub->init_game_manager(nullptr);
	ASSERT_NE(nullptr, game);
	EXPECT_EQ(game, hub->game_manager());
	EXPECT_EQ(game, hub->init_game_manager(nullptr));
}

TEST_F(HubTest, ManagersThatCannotBeAllocatedAreTriedAgain) {
	destroy_hub();
	larkspur_test::TrackingAllocator tight;
	// A fatal failure inside a helper only returns from the helper; this stops the test before it
	// uses a hub that was not made.
	ASSERT_NO_FATAL_FAILURE(create_hub(&tight));
	// Refused at the handle, then at the implementation.
	for (size_t grant : {size_t(0), size_t(1)}) {
		SCOPED_TRACE(grant);
		// The limit is a running total, so it is set from the allocations made so far: grant 0
		// refuses the very next one, grant 1 lets the handle through and refuses the
		// implementation. It is set again before the game manager because the count may have
		// moved.
		tight.refuse_after = tight.allocations + grant;
		hub->init_data_manager();
		EXPECT_EQ(nullptr, hub->data_manager());
		EXPECT_EQ(nullptr, larkspur::get_data_manager());
		tight.refuse_after = tight.allocations + grant;
		EXPECT_EQ(nullptr, hub->init_game_manager(nullptr));
		EXPECT_EQ(nullptr, hub->game_manager());
	}
	// Lifts the limit. A failed attempt must not leave a half-made manager behind that the "made
	// once" rule would then take for a finished one.
	tight.refuse_after = SIZE_MAX;
	hub->init_data_manager();
	EXPECT_NE(nullptr, hub->data_manager());
	EXPECT_NE(nullptr, hub->init_game_manager(nullptr));
	// Must come before the check and before the end of the test, since the hub's memory belongs to
	// the local allocator.
	destroy_hub();
	EXPECT_TRUE(tight.clean()) << tight.live_blocks << " blocks left";
}

} // namespace

// Without the fixture: create itself runs out of memory at every step.
TEST(HubCreate, EveryAllocationFailureIsAFailedCreateThatLeavesNothing) {
	// Destroying null is allowed, even with no hub ever made here.
	larkspur::Hub::destroy(nullptr);
	size_t failed = 0, made = 0;
	// Pass n lets n allocations succeed, so the refusal moves one step further through create each
	// time, until the grant covers all it needs.
	for (size_t grant = 0; grant < 64; ++grant) {
		SCOPED_TRACE(grant);
		larkspur_test::TrackingAllocator allocator;
		allocator.refuse_after = grant;
		larkspur::Hub *hub = larkspur::Hub::create(larkspur::ENV_DEV, &allocator, nullptr);
		if (hub) {
			++made;
			EXPECT_NE(nullptr, hub->implementation());
			EXPECT_EQ(0, hub->active_requests());
			larkspur::Hub::destroy(hub);
		} else {
			++failed;
		}
		// Holds on both branches: a failed create has to undo its own set-up, as destroy does for
		// a finished hub. A leftover pointer would name an allocator that dies with this pass.
		EXPECT_EQ(nullptr, larkspur::get_allocator()) << "the library set-up was left behind";
		EXPECT_TRUE(allocator.clean()) << allocator.live_blocks << " blocks left";
	}
	// Both roads ran: some refusal failed the create, and the grants reached
	// one that was enough.
	EXPECT_GT(failed, 0u);
	// The largest grant is 63. If create ever needs more allocations than that, no pass succeeds
	// and this line fails, which means the loop's bound has to grow.
	EXPECT_GT(made, 0u);
}
