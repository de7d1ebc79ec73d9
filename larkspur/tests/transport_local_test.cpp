// Transport behaviour against a server of the test's own: ids, header lines in
// their order, default headers, null callbacks, serialisation failures, and
// what the transport refuses to send (other schemes than https, header lines
// with control characters), and the stall limit. A loopback HTTPS server with
// the build's pinned key keeps the raw requests.
#include "larkspur/message/connection.h"
#include "larkspur/rest_transport_curl.h"
#include "larkspur/src/settings.h"
#include "larkspur/testing.h"
#include "larkspur/tests/messages/support.h"
#include "larkspur/tests/support/raw_http_server.h"
#include "larkspur/tests/support/transport_fixture.h"
#include "larkspur/tests/support/unwritable_message.h"

#include <curl/curl.h>

#include <chrono>

using larkspur_test::NanRequest;
using larkspur_test::RawHttpServer;

namespace {

// Drives the library's transport against a loopback server owned by the test, then compares the
// raw bytes the server kept and the callbacks that ran with what was expected. Starting a request
// only returns an id; the reply arrives when the inherited pump calls update, which runs on_reply
// and appends to deliveries. The server's record is therefore read after the pump has seen the
// expected number of deliveries. The inherited TearDown shuts the library down and checks the
// allocator, so a block leaked on a failure path fails that test too. GoogleTest destroys the
// fixture after TearDown, so the server outlives the library's transport.
class LocalTransportTest : public larkspur_test::TransportTest {
  protected:
	RawHttpServer server;

	// The server is checked before the base setup, so without a key the library is never
	// initialised here, and the fatal failure keeps the test body from running.
	void SetUp() override {
		ASSERT_TRUE(server.ready()) << "the build's TLS key could not be loaded";
		TransportTest::SetUp();
	}

	// The header lines a request carried, less the ones libcurl adds itself.
	static std::vector<std::string> our_headers(const std::string &raw) {
		std::vector<std::string> out;
		for (const std::string &line : RawHttpServer::header_lines(raw)) {
			if (line.rfind("Host:", 0) == 0 || line.rfind("Accept:", 0) == 0 || line.rfind("Content-Length:", 0) == 0)
				continue;
			out.push_back(line);
		}
		return out;
	}
	// Returns the first request that holds the marker anywhere in its text, or an empty string.
	// Tests that send GET and POST to one path must put the method in the marker to tell them
	// apart.
	std::string raw_request_containing(const std::string &marker) {
		for (const std::string &raw : server.requests())
			if (raw.find(marker) != std::string::npos)
				return raw;
		return "";
	}
};

TEST_F(LocalTransportTest, RequestIdsCountFrom100AcrossGetAndPost) {
	// The library's transport and a second one each count on their own.
	larkspur::RestTransportCurl other;
	ASSERT_TRUE(other.init());
	// The two transports are interleaved so that a shared counter would show: the third step would
	// then return 102 instead of 100.
	struct Step {
		larkspur::IRestTransport *transport;
		bool post;
		int64_t id;
	} steps[] = {{transport, false, 100},
	             {transport, true, 101},
	             {&other, true, 100},
	             {transport, false, 102},
	             {&other, false, 101}};
	for (const Step &s : steps) {
		std::string url = server.url("/ids");
		int64_t id = s.post ? s.transport->post(url.c_str(), "{}", "application/json", this, on_reply)
		                    : s.transport->get(url.c_str(), this, on_reply);
		EXPECT_EQ(s.id, id);
	}
	// The pump updates only the library's transport, so three of the five requests are delivered;
	// the two on the other transport stay open.
	EXPECT_TRUE(pump_until_delivered(3));
	EXPECT_EQ(0, transport->active_requests());
	// The second transport was never updated, so this also covers a shutdown with requests still
	// open, which must leave none active.
	other.shutdown();
	EXPECT_EQ(0, other.active_requests());
}

TEST_F(LocalTransportTest, HeaderLinesComeInTheirOrder) {
	// The names are set out of order on purpose. The expected lines are in byte order, where the
	// capital A of Accept-Test comes before the lower-case x names, after User-Agent and, for a
	// POST, Content-Type.
	transport->set_header("x-lk-zeta", "z");
	transport->set_header("x-lk-auth-token", "a");
	transport->set_header("Accept-Test", "c");
	transport->set_header("x-lk-connection-token", "c1");
	struct Case {
		const char *marker;
		bool post;
		std::vector<std::string> lines;
	} cases[] = {
	    {"/get",
	     false,
	     {"User-Agent: larkspur-agent", "Accept-Test: c", "x-lk-auth-token: a", "x-lk-connection-token: c1",
	      "x-lk-zeta: z"}},
	    {"/post",
	     true,
	     {"User-Agent: larkspur-agent", "Content-Type: application/json", "Accept-Test: c", "x-lk-auth-token: a",
	      "x-lk-connection-token: c1", "x-lk-zeta: z"}},
	};
	for (const Case &c : cases) {
		std::string url = server.url(c.marker);
		int64_t id = c.post ? transport->post(url.c_str(), "{\"a\":1}", "application/json", this, on_reply) : get(url);
		EXPECT_GE(id, 100);
	}
	ASSERT_TRUE(pump_until_delivered(2));
	// Requests are looked up by method and path, so the order in which they reached the server
	// does not matter.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.marker);
		std::string raw = raw_request_containing(std::string(c.post ? "POST " : "GET ") + c.marker);
		EXPECT_EQ(c.lines, our_headers(raw));
		if (c.post) {
			EXPECT_EQ("{\"a\":1}", RawHttpServer::body_of(raw));
		}
	}
}

TEST_F(LocalTransportTest, SetHeaderReplacesAndEarlierRequestsKeepTheirs) {
	transport->set_header("x-lk-auth-token", "old");
	get(server.url("/first"));
	// No update has run since the first request started, yet that request must still carry "old":
	// default headers are fixed when a request starts, not when it is sent.
	transport->set_header("x-lk-auth-token", "new");
	get(server.url("/second"));
	transport->remove_header("x-lk-auth-token");
	// Removing a name that was never set must change nothing; the third request is still expected
	// to go out with its User-Agent line.
	transport->remove_header("never-set");
	get(server.url("/third"));
	ASSERT_TRUE(pump_until_delivered(3));
	struct Case {
		const char *marker;
		std::vector<std::string> lines;
	} cases[] = {{"GET /first", {"User-Agent: larkspur-agent", "x-lk-auth-token: old"}},
	             {"GET /second", {"User-Agent: larkspur-agent", "x-lk-auth-token: new"}},
	             {"GET /third", {"User-Agent: larkspur-agent"}}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.marker);
		EXPECT_EQ(c.lines, our_headers(raw_request_containing(c.marker)));
	}
}

TEST_F(LocalTransportTest, ReplyReachesTheCallbackWithStatusAndBody) {
	struct Case {
		int status;
		// Statuses 404 and 500 still count as success, because success means that an HTTP reply
		// arrived. The empty body and the 300000-byte one cover the extremes; the latter is far
		// larger than libcurl's default 16 KB receive buffer, so it arrives in pieces.
		std::string body;
	} cases[] = {{200, "{\"Result\":{\"Code\":0}}"}, {404, "not here"}, {500, ""}, {200, std::string(300000, 'b')}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.status);
		// Without this, deliveries[0] would still be the previous case's reply and the pump would
		// return at once.
		deliveries.clear();
		server.set_reply(c.status, c.body);
		int64_t id = get(server.url("/reply"));
		ASSERT_TRUE(pump_until_delivered(1));
		EXPECT_EQ(id, static_cast<int64_t>(deliveries[0].id));
		EXPECT_TRUE(deliveries[0].success);
		EXPECT_EQ(c.status, deliveries[0].status);
		EXPECT_EQ(c.body, deliveries[0].body);
		// The fixture writes "(null)" for a null pointer, which tells no error text apart from an
		// empty one.
		EXPECT_EQ("(null)", deliveries[0].error);
		EXPECT_EQ(0, transport->active_requests());
	}
	EXPECT_EQ(0, logger.count);
}

TEST_F(LocalTransportTest, NullCallbackFinishesSilently) {
	EXPECT_EQ(100, transport->get(server.url("/silent").c_str(), nullptr, nullptr));
	EXPECT_EQ(101, transport->post(server.url("/silent").c_str(), "x", "text/plain", nullptr, nullptr));
	// Requests finish only inside update, and none has run yet, so both are still counted.
	EXPECT_EQ(2, transport->active_requests());
	// With no callback nothing is added to deliveries, so the count of active requests is the only
	// sign that they finished.
	EXPECT_TRUE(pump_until([&] { return transport->active_requests() == 0; }));
	EXPECT_EQ(2u, server.requests().size());
	EXPECT_TRUE(deliveries.empty());
}

TEST_F(LocalTransportTest, PostMessageSendsTheMessageText) {
	larkspur::message::ConnectResponse message;
	message.code = -4;
	message.Token = "tok";
	int64_t id = transport->post_message(server.url("/message").c_str(), message, "application/json", this, on_reply);
	EXPECT_EQ(100, id);
	ASSERT_TRUE(pump_until_delivered(1));
	// The whole text is compared, so member order counts and the empty Message must still be
	// written.
	EXPECT_EQ("{\"Result\":{\"Code\":-4,\"Message\":\"\"},\"Token\":\"tok\"}",
	          RawHttpServer::body_of(raw_request_containing("POST /message")));
}

TEST_F(LocalTransportTest, UnwritableMessageStartsNothing) {
	NanRequest message;
	EXPECT_EQ(-1, transport->post_message(server.url("/nan").c_str(), message, "application/json", this, on_reply));
	EXPECT_TRUE(logger.has('e', "Error serializing message: invalid json, message cannot be written"));
	EXPECT_EQ(0, transport->active_requests());
	// The id is not used up by a request that never started.
	EXPECT_EQ(100, get(server.url("/after")));
	EXPECT_TRUE(pump_until_delivered(1));
}

TEST_F(LocalTransportTest, RefusedAllocationStartsNothing) {
	// The allocator refuses once allocations reaches refuse_after, so setting it to the current
	// count refuses the very next block.
	allocator.refuse_after = allocator.allocations;
	EXPECT_EQ(-1, get(server.url("/refused")));
	EXPECT_EQ(-1, transport->post(server.url("/refused").c_str(), "b", "text/plain", this, on_reply));
	allocator.refuse_after = static_cast<size_t>(-1);
	EXPECT_EQ(0, transport->active_requests());
	EXPECT_TRUE(logger.has('e', "Out of memory starting a request in get()"));
	EXPECT_TRUE(logger.has('e', "Out of memory starting a request in post()"));
}

TEST_F(LocalTransportTest, AllocationRefusedPartWayReleasesTheHalfBuiltRequest) {
	// Every text here is too long for the string's own buffer, so the record,
	// its URL, its body and each header line take a block of their own.
	transport->set_header("x-lk-auth-token", "a token long enough to need a block");
	std::string url = server.url("/partial");
	std::string body(64, 'b');
	size_t started = 0;
	for (size_t granted = 0; granted < 12; ++granted) {
		SCOPED_TRACE(granted);
		for (bool post : {false, true}) {
			logger.clear();
			// Lets exactly granted more blocks through. With 40 allocations so far and granted at
			// 1, the limit is 41: the first block succeeds and raises the count to 41, and the
			// second is refused.
			allocator.refuse_after = allocator.allocations + granted;
			int64_t id =
			    post ? transport->post(url.c_str(), body.c_str(), "application/json", this, on_reply) : get(url);
			allocator.refuse_after = static_cast<size_t>(-1);
			if (id == -1) {
				EXPECT_TRUE(logger.has('e', post ? "Out of memory starting a request in post()"
				                                 : "Out of memory starting a request in get()"));
			} else {
				++started;
			}
			if (granted == 1) {
				EXPECT_EQ(-1, id) << "the record was granted, its URL refused";
			}
		}
		// No update has run, so the requests that started are all still open; a higher count would
		// mean a half-built one was left in the list.
		EXPECT_EQ(started, static_cast<size_t>(transport->active_requests()));
	}
	// Guards against a loop in which every start failed, which would leave the success path and
	// the deliveries below untested.
	EXPECT_GT(started, 0u) << "some grant was enough to start a request";
	ASSERT_TRUE(pump_until_delivered(started));
	EXPECT_EQ(0, transport->active_requests());
	for (const larkspur_test::Delivery &d : deliveries)
		EXPECT_TRUE(d.success) << d.error;
}

TEST_F(LocalTransportTest, ReservedRequestStartsNothing) {
	EXPECT_EQ(0, transport->reserved_request("a", "b", this, on_reply));
	EXPECT_EQ(0, transport->active_requests());
}

TEST_F(LocalTransportTest, UnreachableServerFailsWithLibcurlsText) {
	// A port with no listener: the server is gone by the time curl connects.
	int port;
	{
		// The inner scope destroys the server at its end, leaving only the port number.
		RawHttpServer gone;
		port = gone.port();
	}
	int64_t id = get("https://127.0.0.1:" + std::to_string(port) + "/x");
	ASSERT_TRUE(pump_until_delivered(1));
	const larkspur_test::Delivery &d = deliveries[0];
	EXPECT_EQ(id, static_cast<int64_t>(d.id));
	EXPECT_FALSE(d.success);
	EXPECT_EQ(0, d.status);
	// The expected text is taken from libcurl at run time, since its wording can differ between
	// versions. The 7 in the log line is the number of CURLE_COULDNT_CONNECT.
	EXPECT_EQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), d.error);
	EXPECT_TRUE(logger.has(
	    'e', (std::string("[REST_TRANSPORT_CURL] Failed request: (7) ") + curl_easy_strerror(CURLE_COULDNT_CONNECT))
	             .c_str()));
}

TEST_F(LocalTransportTest, WithoutALoggerFailuresStillReachTheirCallers) {
	// SetUp has already initialised the library with a logger, so it is restarted with none and
	// the transport is fetched again. TearDown then shuts down this second setup.
	larkspur::shutdown();
	larkspur::initialize(larkspur::ENV_DEV, &allocator, nullptr);
	transport = larkspur::get_transport();
	NanRequest message;
	EXPECT_EQ(-1, transport->post_message(server.url("/nan").c_str(), message, "application/json", this, on_reply));
	int port;
	{
		RawHttpServer gone;
		port = gone.port();
	}
	get("https://127.0.0.1:" + std::to_string(port) + "/x");
	ASSERT_TRUE(pump_until_delivered(1));
	EXPECT_FALSE(deliveries[0].success);
	EXPECT_EQ(0, logger.count);
}

// ---------------------------------------------------------------------------
// What the transport refuses to send, and replies whose result code is none.

TEST_F(LocalTransportTest, OtherSchemesThanHttpsFailBeforeAByteIsSent) {
	larkspur_test::SilentListener listener;
	{
		// The listener is up and counts a connection that reaches it, so the
		// counts of none below mean something.
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		addr.sin_port = htons(static_cast<uint16_t>(listener.port()));
		int probe = socket(AF_INET, SOCK_STREAM, 0);
		ASSERT_EQ(0, connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
		// The probe is reported as 1 here and the loop below expects 0 from the same listener, so
		// the checks rely on connections() reporting only what came since its last call.
		EXPECT_EQ(1, listener.connections());
		close(probe);
	}
	const std::string host = "127.0.0.1:" + std::to_string(listener.port());
	transport->set_header("x-lk-auth-token", "a secret token");
	typedef void (*Setter)(const char *);
	typedef char *(*Getter)();
	// The base URL setters take any text; the transport is what refuses it.
	struct Case {
		Setter set;
		Getter get;
		std::string base;
		bool post;
	} cases[] = {
	    {larkspur::set_auth_url, larkspur::get_auth_url, "http://" + host, false},
	    {larkspur::set_data_url, larkspur::get_data_url, "http://" + host, true},
	    {larkspur::set_item_url, larkspur::get_item_url, "HTTP://" + host, true},
	    {larkspur::set_auth_url, larkspur::get_auth_url, host, false}, // libcurl would guess http
	    {larkspur::set_data_url, larkspur::get_data_url, "ftp://" + host, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.base + (c.post ? " POST" : " GET"));
		deliveries.clear();
		logger.clear();
		c.set(c.base.c_str());
		// The URL is built from the getter, so the request uses the base as the library stored it.
		std::string url = std::string(c.get()) + "/connect/1/1";
		int64_t id = c.post ? transport->post(url.c_str(), "{}", "application/json", this, on_reply) : get(url);
		// The refusal is not a failed start: an id is given out, and the error reaches the
		// callback during a later update.
		EXPECT_GE(id, 100);
		ASSERT_TRUE(pump_until_delivered(1));
		EXPECT_EQ(id, static_cast<int64_t>(deliveries[0].id));
		EXPECT_FALSE(deliveries[0].success);
		EXPECT_EQ(0, deliveries[0].status);
		EXPECT_EQ(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL), deliveries[0].error);
		EXPECT_TRUE(logger.has('e', (std::string("[REST_TRANSPORT_CURL] Failed request: (1) ") +
		                             curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL))
		                                .c_str()));
		EXPECT_EQ(0, listener.connections()) << "the request reached the server";
	}
	EXPECT_EQ(0, transport->active_requests());
}

TEST_F(LocalTransportTest, HeaderWithAControlCharacterIsRefusedAndNeverSent) {
	transport->set_header("x-lk-auth-token", "tok");
	struct Case {
		const char *name;
		const char *value;
	} cases[] = {
	    {"x-lk-auth-token", "tok\r\nX-Injected: 1"},
	    {"x-lk-auth-token", "tok\nX-Injected: 1"},
	    {"x-lk-auth-token", "tok\rX-Injected: 1"},
	    {"x-lk-connection-token\r\nX-Injected", "1"},
	    {"X-Injected: 1\n", "v"},
	    {"x-lk-auth-token", "tok\vX-Injected"},
	    {"x-lk-auth-token", "tok\x7FX-Injected"},
	    {"x-lk-auth-token", "\x1B[2Jtok X-Injected"},
	    {"x-lk-auth-token", "tok\x01X-Injected"},
	    {"X-Injected\x7F", "v"},
	    {"X-Injected\f", "v"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		logger.clear();
		transport->set_header(c.name, c.value);
		EXPECT_EQ(1, logger.count);
		EXPECT_TRUE(logger.has('w', "Refused a default header whose name or value holds a control character"));
	}
	// Tab is the one control character a header value may hold.
	transport->set_header("x-lk-tabbed", "a\tb");
	get(server.url("/refused-headers"));
	transport->post(server.url("/refused-headers").c_str(), "{}", "application/json", this, on_reply);
	ASSERT_TRUE(pump_until_delivered(2));
	struct Sent {
		const char *marker;
		std::vector<std::string> lines;
	} sent[] = {{"GET /refused-headers", {"User-Agent: larkspur-agent", "x-lk-auth-token: tok", "x-lk-tabbed: a\tb"}},
	            {"POST /refused-headers",
	             {"User-Agent: larkspur-agent", "Content-Type: application/json", "x-lk-auth-token: tok",
	              "x-lk-tabbed: a\tb"}}};
	for (const Sent &s : sent) {
		SCOPED_TRACE(s.marker);
		std::string raw = raw_request_containing(s.marker);
		EXPECT_EQ(s.lines, our_headers(raw));
		EXPECT_EQ(std::string::npos, raw.find("X-Injected"));
	}
}

// The stall limit, shortened here: a transfer that receives nothing for it
// fails whatever came before (the handshake included), and one that keeps
// moving goes on however long it takes as a whole.
TEST_F(LocalTransportTest, ATransferThatStallsFailsAndOneThatKeepsMovingDoesNot) {
	struct StallLimit {
		long deployed = larkspur::testing::set_stall_limit(1);
		~StallLimit() { larkspur::testing::set_stall_limit(deployed); }
	} limit;
	EXPECT_EQ(larkspur::settings::STALL_LIMIT_SECONDS, limit.deployed) << "the build's setting";
	server.set_reply(200, "{\"slow\":12}"); // 11 bytes
	struct Case {
		const char *name;
		bool head_first;
		int silence_ms;
		int byte_ms;
		bool success;
		int status;
	} cases[] = {
	    {"silent", false, 12000, 0, false, 0},
	    {"silent after the head", true, 12000, 0, false, 200},
	    {"a byte every 400 ms", true, 0, 400, true, 200},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		deliveries.clear();
		logger.clear();
		server.set_pace(c.head_first, c.silence_ms, c.byte_ms);
		const auto started = std::chrono::steady_clock::now();
		const int64_t id = get(server.url("/slow"));
		ASSERT_TRUE(pump_until_delivered(1));
		const auto took = std::chrono::steady_clock::now() - started;
		EXPECT_EQ(id, static_cast<int64_t>(deliveries[0].id));
		EXPECT_EQ(c.success, deliveries[0].success);
		EXPECT_EQ(c.status, deliveries[0].status);
		if (c.success) {
			EXPECT_EQ("{\"slow\":12}", deliveries[0].body);
			EXPECT_LT(std::chrono::seconds(2), took) << "longer than the limit as a whole";
		} else {
			EXPECT_EQ(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), deliveries[0].error);
			EXPECT_TRUE(logger.has('e', (std::string("[REST_TRANSPORT_CURL] Failed request: (28) ") +
			                             curl_easy_strerror(CURLE_OPERATION_TIMEDOUT))
			                                .c_str()));
		}
	}
	// A server that takes the connection and never starts the handshake.
	larkspur_test::SilentListener silent;
	deliveries.clear();
	logger.clear();
	get("https://127.0.0.1:" + std::to_string(silent.port()) + "/silent");
	ASSERT_TRUE(pump_until_delivered(1));
	EXPECT_FALSE(deliveries[0].success);
	EXPECT_EQ(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), deliveries[0].error);
	EXPECT_EQ(1, silent.connections()) << "the connection was taken";
	EXPECT_EQ(0, transport->active_requests());
}

TEST_F(LocalTransportTest, ResultCodeBeyondThirtyTwoSignedBitsIsNoCode) {
	const char *missing_code = "invalid json, missing result code";
	// The codes sit on both sides of the int32_t limits. Cutting 4294967301 to its low 32 bits
	// would give 5, a plausible but false code, so out-of-range numbers must fail to parse and
	// leave the code at 0.
	struct Case {
		const char *code;
		const char *failure; // "" when it reads
		int32_t read;
	} cases[] = {
	    {"4294967296", missing_code, 0},  // low 32 bits: RES_OK
	    {"-4294967296", missing_code, 0}, // likewise
	    {"2147483648", missing_code, 0},
	    {"-2147483649", missing_code, 0},
	    {"4294967301", missing_code, 0},
	    {"18446744073709551615", missing_code, 0},
	    {"2147483647", "", 2147483647},
	    {"-2147483648", "", -2147483647 - 1},
	    {"17", "", 17},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.code);
		deliveries.clear();
		server.set_reply(200, std::string("{\"Result\":{\"Code\":") + c.code + ",\"Message\":\"m\"}}");
		get(server.url("/code"));
		ASSERT_TRUE(pump_until_delivered(1));
		// The transport reports success whatever the body says; the result code is judged only
		// when the message is parsed.
		ASSERT_TRUE(deliveries[0].success) << deliveries[0].error;
		// A fresh message per case keeps a code read earlier from passing as this case's result.
		larkspur::message::ConnectResponse reply;
		EXPECT_EQ(c.failure, lk_test::parse(reply, deliveries[0].body));
		EXPECT_EQ(c.read, reply.result_code());
	}
}

} // namespace
