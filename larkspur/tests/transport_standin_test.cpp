// The transport over real TLS against the local backend stand-in: the pinned
// server is accepted, an unknown key refused, and faults the stand-in injects
// (dropped connections, delays, statuses) reach the callbacks as they should.
// Each test uses title numbers of its own so parallel runs do not meet.
#include "larkspur/message/connection.h"
#include "larkspur/tests/support/standin_control.h"
#include "larkspur/tests/support/transport_fixture.h"

#include <curl/curl.h>

using larkspur_test::StandinControl;

namespace {

// A test takes its titles through title(), which notes them in titles, so TearDown can clear the
// faults it added even when an ASSERT ends the test early.
class StandinTransportTest : public larkspur_test::TransportTest {
  protected:
	StandinControl control;
	std::vector<int> titles;

	void SetUp() override {
		// The stand-in is a fixture of every run of these tests: its absence is a failure.
		ASSERT_TRUE(control.running()) << "the backend stand-in is not running on 127.0.0.1:18440";
		// A failed ASSERT_TRUE returns from SetUp before this call, so the base fixture is then
		// never set up.
		TransportTest::SetUp();
	}
	void TearDown() override {
		for (int t : titles)
			control.clear_faults(t);
		// GoogleTest runs TearDown even after a fatal failure in SetUp; without this check the
		// base would tear down what was never built.
		if (transport)
			TransportTest::TearDown();
	}
	int title(int t) {
		titles.push_back(t);
		// Faults left on this title by a run that broke off would otherwise act on the new test's
		// requests.
		control.clear_faults(t);
		return t;
	}
	static std::string connect_url(const char *origin, int t) {
		return std::string(origin) + "/connect/" + std::to_string(t) + "/1";
	}
	bool pump_until_hit(long rule) {
		return pump_until([&] { return control.hits(rule) >= 1; });
	}
};

TEST_F(StandinTransportTest, PinnedServerIsAccepted) {
	int t = title(9101);
	int64_t id = get(connect_url(larkspur_test::STANDIN_AUTH, t));
	ASSERT_TRUE(pump_until_delivered(1));
	const larkspur_test::Delivery &d = deliveries[0];
	EXPECT_EQ(id, static_cast<int64_t>(d.id));
	EXPECT_TRUE(d.success) << d.error;
	EXPECT_EQ(200, d.status);
	larkspur::message::ConnectResponse reply;
	// Parsing the body and finding a token shows that the reply's content came through, not merely
	// its status.
	reply.parse_message(d.body.c_str());
	EXPECT_EQ(0, reply.result_code());
	EXPECT_FALSE(reply.Token.empty());
	EXPECT_EQ(0, transport->active_requests());
}

TEST_F(StandinTransportTest, UnpinnedKeyIsRefusedBeforeAnyData) {
	int t = title(9102);
	get(connect_url(larkspur_test::STANDIN_UNPINNED, t));
	ASSERT_TRUE(pump_until_delivered(1));
	const larkspur_test::Delivery &d = deliveries[0];
	EXPECT_FALSE(d.success);
	EXPECT_EQ(0, d.status);
	// The expected text comes from libcurl itself, so the check does not depend on the wording of
	// one libcurl release.
	EXPECT_EQ(curl_easy_strerror(CURLE_SSL_PINNEDPUBKEYNOTMATCH), d.error);
	EXPECT_EQ("", d.body);
	EXPECT_TRUE(logger.has('e', (std::string("[REST_TRANSPORT_CURL] Failed request: (90) ") +
	                             curl_easy_strerror(CURLE_SSL_PINNEDPUBKEYNOTMATCH))
	                                .c_str()));
	EXPECT_EQ(0, control.logged_requests(t)) << "the request reached the unpinned server";
}

TEST_F(StandinTransportTest, InjectedFaultsReachTheCallback) {
	// Success means that an HTTP reply arrived, whatever its status: 404 and 503 succeed and keep
	// their bodies. Only the closed connection fails, with status 0.
	struct Case {
		int title;
		const char *fault;
		bool success;
		int status;
		const char *body; // null: any
	} cases[] = {
	    {9103, "\"action\":\"status\",\"status\":404,\"body\":\"gone\"", true, 404, "gone"},
	    {9104, "\"action\":\"status\",\"status\":503,\"body\":\"down\"", true, 503, "down"},
	    {9105, "\"action\":\"empty\"", true, 200, ""},
	    {9106, "\"action\":\"close\"", false, 0, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.title);
		// The cases share one fixture, so without this deliveries[0] would still be the previous
		// case's reply.
		deliveries.clear();
		int t = title(c.title);
		ASSERT_NE(0, control.add_connect_fault(t, c.fault));
		int64_t id = get(connect_url(larkspur_test::STANDIN_AUTH, t));
		ASSERT_TRUE(pump_until_delivered(1));
		const larkspur_test::Delivery &d = deliveries[0];
		EXPECT_EQ(id, static_cast<int64_t>(d.id));
		EXPECT_EQ(c.success, d.success) << d.error;
		EXPECT_EQ(c.status, d.status);
		EXPECT_EQ(c.body, d.body);
		if (c.success) {
			// A successful delivery carries the literal text "(null)" as its error, not an empty
			// string.
			EXPECT_EQ("(null)", d.error);
		} else {
			EXPECT_NE("(null)", d.error);
			// Exactly one line per failed request; the count holds because the logger is cleared
			// after each case.
			EXPECT_EQ(1, logger.count);
		}
		logger.clear();
	}
	EXPECT_EQ(0, transport->active_requests());
}

TEST_F(StandinTransportTest, DelayedReplyArrivesWithoutBlockingUpdates) {
	int t = title(9107);
	ASSERT_NE(0, control.add_connect_fault(t, "\"action\":\"delay\",\"delay_ms\":400"));
	// Taken before the request starts, so the measured time covers the whole 400 ms delay.
	auto started = std::chrono::steady_clock::now();
	get(connect_url(larkspur_test::STANDIN_AUTH, t));
	ASSERT_TRUE(pump_until_delivered(1));
	EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
	// An update that waited for the reply would use up the delay in a few calls; more than 10
	// shows that they returned meanwhile.
	EXPECT_GT(updates, 10) << "update waited for the network";
	EXPECT_TRUE(deliveries[0].success);
	larkspur::message::ConnectResponse reply;
	reply.parse_message(deliveries[0].body.c_str());
	EXPECT_EQ(0, reply.result_code());
}

TEST_F(StandinTransportTest, TwoRepliesFinishingTogetherAreBothDelivered) {
	int a = title(9108), b = title(9109);
	long rule_a = control.add_connect_fault(a, "\"action\":\"delay\",\"delay_ms\":300");
	long rule_b = control.add_connect_fault(b, "\"action\":\"delay\",\"delay_ms\":300");
	int64_t id_a = get(connect_url(larkspur_test::STANDIN_AUTH, a));
	int64_t id_b = get(connect_url(larkspur_test::STANDIN_AUTH, b));
	// Both requests reached the server; with no update running, both replies
	// are waiting in their sockets when the next update comes.
	ASSERT_TRUE(pump_until([&] { return control.hits(rule_a) >= 1 && control.hits(rule_b) >= 1; }));
	// The pumping above runs updates too, so this makes sure neither reply was handed out before
	// the sleep.
	ASSERT_TRUE(deliveries.empty());
	// 800 ms outlasts both 300 ms delays, and no update runs meanwhile.
	std::this_thread::sleep_for(std::chrono::milliseconds(800));
	update();
	ASSERT_EQ(2u, deliveries.size());
	// Equal update numbers show that one update drains every finished transfer instead of handing
	// out one per call.
	EXPECT_EQ(deliveries[0].update, deliveries[1].update);
	EXPECT_NE(nullptr, find(id_a));
	EXPECT_NE(nullptr, find(id_b));
	EXPECT_EQ(0, transport->active_requests());
}

TEST_F(StandinTransportTest, FinishedReplyIsNotHeldBackByARequestStartingBesideIt) {
	int a = title(9110), b = title(9111);
	long rule_a = control.add_connect_fault(a, "\"action\":\"delay\",\"delay_ms\":300");
	// 5000 ms keeps B unanswered well past the single update and the shutdown below.
	ASSERT_NE(0, control.add_connect_fault(b, "\"action\":\"delay\",\"delay_ms\":5000"));
	int64_t id_a = get(connect_url(larkspur_test::STANDIN_AUTH, a));
	ASSERT_TRUE(pump_until_hit(rule_a));
	std::this_thread::sleep_for(std::chrono::milliseconds(700));
	// B starts as A's reply is read: the running count does not fall.
	int64_t id_b = get(connect_url(larkspur_test::STANDIN_AUTH, b));
	// One request runs before this update and one after it, since B joins as A ends. Looking for
	// finished transfers only when the count drops would miss A.
	update();
	ASSERT_EQ(1u, deliveries.size());
	EXPECT_EQ(id_a, static_cast<int64_t>(deliveries[0].id));
	EXPECT_TRUE(deliveries[0].success);
	// B is still in flight at shutdown: released without its callback.
	EXPECT_EQ(1, transport->active_requests());
	larkspur::shutdown();
	EXPECT_EQ(1u, deliveries.size());
	EXPECT_EQ(nullptr, find(id_b));
	EXPECT_TRUE(allocator.clean());
}

TEST_F(StandinTransportTest, CallbackThatThrowsLeavesNoRequestBehind) {
	int a = title(9112), b = title(9113);
	long rule_a = control.add_connect_fault(a, "\"action\":\"delay\",\"delay_ms\":300");
	long rule_b = control.add_connect_fault(b, "\"action\":\"delay\",\"delay_ms\":300");
	get(connect_url(larkspur_test::STANDIN_AUTH, a));
	get(connect_url(larkspur_test::STANDIN_AUTH, b));
	ASSERT_TRUE(pump_until([&] { return control.hits(rule_a) >= 1 && control.hits(rule_b) >= 1; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(800));
	// Set only after the pumping, so the throw happens inside the update that EXPECT_THROW
	// watches.
	throw_from_callback = true;
	EXPECT_THROW(update(), larkspur::LarkspurCustomException);
	// The delivery is recorded even though its callback throws. The active count goes from 2 to 1
	// here and to 0 after the next update.
	EXPECT_EQ(1u, deliveries.size());
	EXPECT_EQ(1, transport->active_requests()) << "the thrown-from request is gone, the other waits";
	// The other finished transfer is still queued and comes with the next update.
	throw_from_callback = false;
	update();
	EXPECT_EQ(2u, deliveries.size());
	EXPECT_EQ(0, transport->active_requests());
}

TEST_F(StandinTransportTest, RequestsInFlightAtShutdownAreDroppedSilently) {
	int t = title(9114);
	long rule = control.add_connect_fault(t, "\"action\":\"delay\",\"delay_ms\":3000");
	get(connect_url(larkspur_test::STANDIN_AUTH, t));
	transport->post((connect_url(larkspur_test::STANDIN_AUTH, t) + "/x").c_str(), "{}", "application/json", this,
	                on_reply);
	ASSERT_TRUE(pump_until_hit(rule));
	// Both the get and the post must still be open, so that the shutdown has one of each to drop.
	EXPECT_EQ(2, transport->active_requests());
	larkspur::shutdown();
	EXPECT_TRUE(deliveries.empty());
	EXPECT_TRUE(allocator.clean());
}

} // namespace
