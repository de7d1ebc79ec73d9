// The transport seam and the recording transport other tests build on: an
// installed transport takes every request, ids start at 100, replies go to
// whichever request the test names, and shutdown hands the library's own
// transport back.
#include "larkspur/testing.h"
#include "larkspur/tests/support/recording_transport.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using larkspur_test::RecordingTransport;
using larkspur_test::TrackingAllocator;

namespace {

// Each test sends requests through the transport that get_transport returns, with the fixture's
// replies vector as the callback context. on_reply copies every delivered answer into that vector,
// and the tests compare it with what the recording object kept. SetUp initializes the library
// before it installs the recording transport, and TearDown checks the allocator only after
// shutdown.
struct Reply {
	uint64_t id;
	std::string body;
	bool success;
	int status;
	std::string error;
};

// The body is copied by pointer and size, so a NUL inside it would not cut it short. A null error
// is stored as "(null)", because a std::string cannot be built from a null pointer.
void on_reply(void *context, uint64_t id, larkspur::string &body, bool success, int status, const char *error) {
	static_cast<std::vector<Reply> *>(context)->push_back(
	    Reply{id, std::string(body.c_str(), body.size()), success, status, error ? error : "(null)"});
}

class RecordingTransportTest : public ::testing::Test {
  protected:
	// The library is given pointers to the allocator and the recording, so both are fixture
	// members, which outlive the shutdown in TearDown.
	TrackingAllocator allocator;
	RecordingTransport recording;
	std::vector<Reply> replies;

	void SetUp() override {
		larkspur::initialize(larkspur::ENV_DEV, &allocator, nullptr);
		larkspur::testing::install_transport(&recording);
	}
	void TearDown() override {
		larkspur::shutdown();
		EXPECT_TRUE(allocator.clean()) << allocator.live_blocks << " blocks left";
	}
};

TEST_F(RecordingTransportTest, TakesEveryRequestWithTheHeadersInForce) {
	larkspur::IRestTransport *transport = larkspur::get_transport();
	ASSERT_EQ(&recording, transport);
	transport->set_header("x-lk-auth-token", "abc");
	EXPECT_EQ(100, transport->get("https://a/one", &replies, on_reply));
	transport->remove_header("x-lk-auth-token");
	EXPECT_EQ(101, transport->post("https://a/two", "{}", "application/json", &replies, on_reply));

	ASSERT_EQ(2u, recording.requests.size());
	const auto &get = recording.requests[0];
	EXPECT_EQ("GET", get.method);
	EXPECT_EQ("https://a/one", get.url);
	// The header was removed before this check, yet the first request still shows it: each record
	// keeps the headers as they stood when it was sent.
	EXPECT_EQ("abc", get.headers.at("x-lk-auth-token"));
	const auto &post = recording.last();
	EXPECT_EQ("POST", post.method);
	EXPECT_EQ("{}", post.body);
	EXPECT_EQ("application/json", post.content_type);
	EXPECT_TRUE(post.headers.empty());
	EXPECT_EQ(&replies, post.context);
	EXPECT_EQ(2, transport->active_requests());
}

TEST_F(RecordingTransportTest, RepliesInAnyOrderOnceEach) {
	larkspur::IRestTransport *transport = larkspur::get_transport();
	int64_t first = transport->get("u1", &replies, on_reply);
	int64_t second = transport->get("u2", &replies, on_reply);
	// reply runs the callback before it returns, so the later request, 101, is answered ahead of
	// 100.
	EXPECT_TRUE(recording.reply(second, "late", false, 0, "Timeout was reached"));
	// success and status are separate: a 500 still arrives with success true.
	EXPECT_TRUE(recording.queue_reply(first, "{\"a\":1}", true, 500));
	EXPECT_EQ(1u, replies.size()) << "a queued reply waits for update";
	transport->update();
	ASSERT_EQ(2u, replies.size());
	EXPECT_EQ(static_cast<uint64_t>(second), replies[0].id);
	EXPECT_FALSE(replies[0].success);
	EXPECT_EQ("Timeout was reached", replies[0].error);
	EXPECT_EQ(static_cast<uint64_t>(first), replies[1].id);
	EXPECT_EQ(500, replies[1].status);
	EXPECT_EQ("(null)", replies[1].error);
	EXPECT_FALSE(recording.reply(first, "again")) << "a request is answered once";
	// Ids begin at 100, so 7 was never handed out.
	EXPECT_FALSE(recording.reply(7, "")) << "no such request";
	EXPECT_EQ(0, transport->active_requests());
}

TEST_F(RecordingTransportTest, RefusedStartRecordsNothing) {
	larkspur::IRestTransport *transport = larkspur::get_transport();
	recording.fail_next_start();
	EXPECT_EQ(-1, transport->get("u", &replies, on_reply));
	// The refused start used up no id, so this one still gets 100.
	EXPECT_EQ(100, transport->get("u", &replies, on_reply)) << "only the next start fails";
	EXPECT_EQ(1u, recording.requests.size());
	EXPECT_EQ(1, recording.refused);
}

TEST_F(RecordingTransportTest, ShutdownDropsOpenRequestsAndUninstalls) {
	larkspur::IRestTransport *transport = larkspur::get_transport();
	int64_t id = transport->get("u", &replies, on_reply);
	larkspur::shutdown();
	EXPECT_EQ(nullptr, larkspur::get_transport());
	EXPECT_FALSE(recording.reply(id, "")) << "dropped as the real transport drops";
	EXPECT_TRUE(replies.empty());
	// Initializing again also gives TearDown a running library to shut down.
	larkspur::initialize(larkspur::ENV_DEV, &allocator, nullptr);
	EXPECT_NE(&recording, larkspur::get_transport()) << "the library's own transport is back";
	EXPECT_NE(nullptr, larkspur::get_transport());
}

} // namespace
