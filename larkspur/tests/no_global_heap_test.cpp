// The library's code never calls the global operator new or delete: this
// binary replaces them, counts every call made on the main thread while the
// library works (set-up, requests, updates, parsing, serialising, shutdown),
// and requires none. libcurl and OpenSSL take the C heap inside their own
// code, which is allowed. All library memory must come through the tracking
// allocator at alignment 4 and be back at shutdown.
#include "larkspur/message/connection.h"
#include "larkspur/rest_transport.h"
#include "larkspur/tests/support/global_heap_counter.h"
#include "larkspur/tests/support/standin_control.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

struct Replies {
	int count = 0;
	bool success[8];
	int status[8];
	char body[8][4096];
};

void on_reply(void *context, uint64_t, larkspur::string &body, bool success, int status, const char *) {
	Replies *r = static_cast<Replies *>(context);
	if (r->count >= 8)
		return;
	r->success[r->count] = success;
	r->status[r->count] = status;
	snprintf(r->body[r->count], sizeof(r->body[0]), "%s", body.c_str());
	++r->count;
}

int failures = 0;
void check(bool ok, const char *what) {
	if (!ok) {
		fprintf(stderr, "FAILED: %s\n", what);
		++failures;
	}
}

} // namespace

int main() {
	larkspur_test::StandinControl control;
	// The stand-in is a fixture of every run of this test: its absence is a failure.
	if (!control.running()) {
		fprintf(stderr, "FAILED: the backend stand-in is not running\n");
		return 1;
	}
	larkspur_test::TrackingAllocator allocator;
	larkspur_test::RecordingLogger logger;
	Replies replies;
	char connect_url[128], unpinned_url[128], post_url[128];
	snprintf(connect_url, sizeof(connect_url), "%s/connect/9120/1", larkspur_test::STANDIN_AUTH);
	snprintf(unpinned_url, sizeof(unpinned_url), "%s/connect/9120/1", larkspur_test::STANDIN_UNPINNED);
	snprintf(post_url, sizeof(post_url), "%s/authenticate/user/info", larkspur_test::STANDIN_AUTH);

	larkspur_test::watch_global_heap(true);
	larkspur::initialize(larkspur::ENV_DEV, &allocator, &logger);
	larkspur::IRestTransport *transport = larkspur::get_transport();
	transport->set_header("x-lk-connection-token", "none-yet");
	transport->set_header("x-lk-connection-token", "replaced");
	transport->set_header("x-lk-auth-token", "a");
	transport->get(connect_url, &replies, on_reply);
	transport->get(unpinned_url, &replies, on_reply);
	transport->post(post_url, "{\"Result\":{\"Code\":0,\"Message\":\"\"}}", "application/json", &replies, on_reply);
	larkspur::message::ConnectResponse request;
	request.Token = "t";
	request.code = -2;
	transport->post_message(post_url, request, "application/json", &replies, on_reply);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
	while (replies.count < 4 && std::chrono::steady_clock::now() < deadline) {
		transport->update();
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	int code = -1;
	bool token = false;
	{
		larkspur::message::ConnectResponse reply;
		for (int i = 0; i < replies.count; ++i) {
			if (replies.success[i] && replies.status[i] == 200) {
				try {
					reply.parse_message(replies.body[i]);
				} catch (const larkspur::LarkspurCustomException &) {
				}
				if (!reply.Token.empty()) {
					code = reply.result_code();
					token = true;
				}
			}
		}
		larkspur::message::HeartbeatResponse bad;
		try {
			bad.parse_message("{\"Result\":{\"Code\":0}");
		} catch (const larkspur::LarkspurCustomException &) {
		}
		larkspur::string text;
		reply.serialize_message(text);
	}
	// Still in flight at shutdown: no update runs, since a fast reply could
	// otherwise finish inside it.
	transport->get(connect_url, &replies, on_reply);
	larkspur::shutdown();
	larkspur_test::watch_global_heap(false);

	check(replies.count == 4, "four replies delivered");
	check(token && code == 0, "the connect reply parsed with a token");
	const unsigned long heap_calls = larkspur_test::global_heap_calls();
	check(heap_calls == 0, "no global operator new or delete from the library");
	check(allocator.allocations > 0, "the library used the tracking allocator");
	check(allocator.bad_alignments == 0, "every block asked for alignment 4");
	check(allocator.bad_frees == 0, "no foreign or repeated free");
	check(allocator.live_blocks == 0, "every block returned at shutdown");
	fprintf(stderr, "%lu global heap calls, %zu allocations, %zu live blocks\n", heap_calls, allocator.allocations,
	        allocator.live_blocks);
	return failures ? 1 : 0;
}
