// The envelope and the text codec, and the two connection messages.
#include "larkspur/message/base.h"
#include "larkspur/message/connection.h"
#include "larkspur/tests/messages/support.h"
#include "larkspur/tests/support/unwritable_message.h"

#include <cstdint>
#include <functional>
#include <new>
#include <string>

using larkspur_test::NanRequest;

namespace {

// Runs the message classes through parse_message and serialize_message and compares the outcome
// with literal texts. A reply is read in two stages: the shared envelope, which gives the result
// code and text or throws, and then the class's own deserialize for its members. The tables follow
// that path, from bodies the envelope refuses to the fields a class picks out, then writing and
// the round trip back. The last test repeats parsing and writing while the fixture's allocator
// refuses a block one position later each round, comparing the live blocks before and after.
class CodecTest : public lk_test::LibraryTest {};

// Turns the outcome into text so that a table can compare it. A body that parses gives "(parsed)",
// which matches none of the expected failures, and an exception of another type passes through and
// fails the test.
std::string parse_failure(larkspur::message::Base &message, const char *body) {
	try {
		message.parse_message(body);
	} catch (const larkspur::LarkspurCustomException &e) {
		return e.what();
	}
	return "(parsed)";
}

std::string serialized(const larkspur::message::Base &message) {
	// The old content makes a serializer that appends instead of replacing show up in the
	// comparison. The copy below takes the size along, so characters after a NUL would count too.
	larkspur::string out("stale text that must be replaced");
	message.serialize_message(out);
	return std::string(out.c_str(), out.size());
}

// Reads nothing of its own but throws, to show what the envelope kept.
struct ThrowingReply : larkspur::message::Base {
	ThrowingReply() : Base(99) {}
	void serialize(larkspur::JsonDocument &) const override {}
	void deserialize(const larkspur::JsonDocument &) override { throw larkspur::LarkspurCustomException("mine"); }
};

TEST_F(CodecTest, MalformedEnvelopesFailWithTheirTexts) {
	// The first text covers all that goes wrong up to finding an object named Result in a root
	// object; the second means that object was found but holds no Code that is a 32-bit integer.
	const char *missing_data = "invalid json, missing result data";
	const char *missing_code = "invalid json, missing result code";
	// The table keeps only a pointer into this string, so it has to be declared before the cases
	// and outlive the loop.
	std::string deep(100000, '[');
	struct Case {
		const char *body;
		const char *failure;
	} cases[] = {
	    {"", missing_data},
	    {nullptr, missing_data},
	    {"   ", missing_data},
	    {"not json", missing_data},
	    {"{\"Result\":{\"Code\":0}", missing_data},           // truncated
	    {"{\"Result\":{\"Code\":0}} trailing", missing_data}, // text after the root
	    {"{\"Result\":{\"Code\":0}}{}", missing_data},        // a second value
	    {"{}", missing_data},
	    {"[{\"Result\":{\"Code\":0}}]", missing_data}, // root not an object
	    {"null", missing_data},
	    {"{\"Result\":5}", missing_data}, // Result not an object
	    {"{\"Result\":[{\"Code\":0}]}", missing_data},
	    {deep.c_str(), missing_data}, // no stack exhaustion
	    {"{\"Result\":{}}", missing_code},
	    {"{\"Result\":{\"Message\":\"x\"}}", missing_code},
	    {"{\"Result\":{\"Code\":\"0\"}}", missing_code}, // Code not an integer
	    {"{\"Result\":{\"Code\":1.5}}", missing_code},
	    {"{\"Result\":{\"Code\":null}}", missing_code},
	    // Beyond 32 signed bits: the low bits of 4294967296 would read as RES_OK.
	    {"{\"Result\":{\"Code\":4294967296}}", missing_code},
	    {"{\"Result\":{\"Code\":-4294967296}}", missing_code},
	    {"{\"Result\":{\"Code\":2147483648}}", missing_code},
	    {"{\"Result\":{\"Code\":4294967301}}", missing_code},
	};
	for (const Case &c : cases) {
		// The body is cut to 40 characters to keep the 100000 brackets out of a failure report,
		// and null is replaced because a std::string cannot be built from it.
		SCOPED_TRACE(c.body ? std::string(c.body).substr(0, 40) : "(null)");
		// Two classes with different members must fail with the same text, which ties the check to
		// the envelope and not to one deserialize.
		larkspur::message::HeartbeatResponse heartbeat;
		EXPECT_EQ(c.failure, parse_failure(heartbeat, c.body));
		larkspur::message::ConnectResponse connect;
		EXPECT_EQ(c.failure, parse_failure(connect, c.body));
	}
}

// Replies are read by a parser that stops at a nesting limit and hands deeper
// texts to one that needs no stack per level: on both sides of the limit, and
// far past it, a text reads the same, and a malformed one fails the same.
TEST_F(CodecTest, NestingDepthDoesNotChangeWhatIsRead) {
	// Opens the root object and leaves closing it to the tail: depth 2 gives {"Deep":[[]] and then
	// the tail. The root is a level of its own, so 31 brackets make a text 32 levels deep.
	auto nested = [](size_t depth, const char *tail) {
		return R"({"Deep":)" + std::string(depth, '[') + std::string(depth, ']') + tail;
	};
	// Result and Data come after the deep value, so a reader has to get through the nesting before
	// it finds them. This tail closes the root, while the one below stops with Data and the root
	// still open, which puts the fault behind the balanced brackets.
	const char *before = R"(,"Result":{"Code":7,"Message":"m"},"Data":{"Token":"t","Params":{"k":"v"}}})";
	const char *cut = R"(,"Result":{"Code":7,"Message":"m"},"Data":{"Token":"t")";
	struct Case {
		std::string body;
		bool reads;
	} cases[] = {
	    {nested(1, before), true},    {nested(30, before), true},
	    {nested(31, before), true},   {nested(32, before), true},
	    {nested(33, before), true},   {nested(100000, before), true},
	    {nested(31, cut), false},     {nested(32, cut), false},
	    {nested(100000, cut), false}, {"[" + nested(40, before) + "]", false}, // the root must be the reply's object
	};
	for (const Case &c : cases) {
		// The size identifies the case well enough; the longest bodies run past 200000 characters.
		SCOPED_TRACE(c.body.size());
		larkspur::message::ConnectResponse reply;
		if (!c.reads) {
			EXPECT_EQ("invalid json, missing result data", parse_failure(reply, c.body.c_str()));
			continue;
		}
		reply.parse_message(c.body.c_str());
		EXPECT_EQ(7, reply.result_code());
		EXPECT_STREQ("m", reply.result_message().c_str());
		EXPECT_STREQ("t", reply.Token.c_str());
		// Stops the test here when the map is empty, since the next line dereferences begin().
		ASSERT_EQ(1u, reply.Params.size());
		EXPECT_STREQ("v", reply.Params.begin()->second.c_str());
	}
}

TEST_F(CodecTest, EnvelopeReadsCodeAndMessage) {
	// Code takes the whole int32_t range; the lowest value is written -2147483647 - 1 because
	// 2147483648 does not fit an int literal. Message is optional: when absent or not a string it
	// reads as empty and the reply still parses. Unknown members are passed over.
	struct Case {
		const char *body;
		int32_t code;
		const char *message;
	} cases[] = {
	    {"{\"Result\":{\"Code\":0}}", 0, ""},
	    {" {\"Result\":{\"Code\":17,\"Message\":\"Title disabled\"}} \n", 17, "Title disabled"},
	    {"{\"Result\":{\"Code\":-3,\"Message\":\"neg\"}}", -3, "neg"},
	    {"{\"Result\":{\"Code\":2147483647}}", 2147483647, ""},
	    {"{\"Result\":{\"Code\":-2147483648}}", -2147483647 - 1, ""},
	    {"{\"Result\":{\"Code\":1,\"Message\":7}}", 1, ""},                 // Message not a string
	    {"{\"Result\":{\"Code\":1,\"Message\":\"ab\\u0000cd\"}}", 1, "ab"}, // up to the NUL
	    {"{\"Data\":{},\"Result\":{\"Code\":2,\"Extra\":[1]},\"More\":null}", 2, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		larkspur::message::HeartbeatResponse heartbeat;
		heartbeat.parse_message(c.body);
		EXPECT_EQ(c.code, heartbeat.result_code());
		EXPECT_EQ(c.message, std::string(heartbeat.result_message().c_str()));
		EXPECT_TRUE(heartbeat.notifications.empty());
		// The reply text carries no type, so the id set by the class must still be there after
		// parsing.
		EXPECT_EQ(larkspur::message::TYPE_HEARTBEAT_RESPONSE, heartbeat.type_id);
	}
}

TEST_F(CodecTest, EnvelopeIsStoredBeforeTheClassReadsItsMembers) {
	ThrowingReply reply;
	// The code and text have to be stored before deserialize runs, so that a caller who catches
	// the exception can still see what the server answered.
	EXPECT_EQ("mine", parse_failure(reply, "{\"Result\":{\"Code\":9,\"Message\":\"kept\"}}"));
	EXPECT_EQ(9, reply.result_code());
	EXPECT_STREQ("kept", reply.text.c_str());
}

TEST_F(CodecTest, ConnectResponseReadsTokenAndTitleProperties) {
	// A list of pairs also checks the order of iteration, so expected entries stand in key order:
	// b=1, a=2, b=3 must read as a=2, b=3, the later duplicate winning. Parameters that are not
	// strings are dropped one by one, and a Data or Token of the wrong type leaves the fields
	// empty without failing the reply.
	typedef std::vector<std::pair<std::string, std::string>> Params;
	struct Case {
		const char *body;
		int32_t code;
		const char *token;
		Params params;
	} cases[] = {
	    {"{\"Result\":{\"Code\":17,\"Message\":\"off\"}}", 17, "", {}},
	    {"{\"Result\":{\"Code\":0},\"Data\":{\"Token\":\"t1\"}}", 0, "t1", {}},
	    {"{\"Result\":{\"Code\":0},\"Data\":{\"Token\":\"t\",\"Params\":{\"b\":\"1\",\"a\":\"2\",\"b\":\"3\"}}}",
	     0,
	     "t",
	     {{"a", "2"}, {"b", "3"}}},
	    {"{\"Result\":{\"Code\":0},\"Data\":{\"Params\":{\"s\":\"v\",\"n\":5,\"o\":{},\"z\":null}}}",
	     0,
	     "",
	     {{"s", "v"}}},
	    {"{\"Result\":{\"Code\":0},\"Data\":\"text\"}", 0, "", {}},
	    {"{\"Result\":{\"Code\":0},\"Data\":{\"Token\":5,\"Params\":[\"a\"]}}", 0, "", {}},
	    {"{\"Result\":{\"Code\":0},\"Data\":{\"Token\":\"a\\u0000b\",\"Params\":{\"k\\u0000x\":\"v\\u0000y\"}}}",
	     0,
	     "a",
	     {{"k", "v"}}},
	    {"{\"Result\":{\"Code\":0},\"Token\":\"top\"}", 0, "", {}}, // the reply's token lives under Data
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		larkspur::message::ConnectResponse reply;
		reply.parse_message(c.body);
		EXPECT_EQ(c.code, reply.result_code());
		EXPECT_STREQ(c.token, reply.Token.c_str());
		Params got;
		for (const auto &p : reply.Params)
			got.emplace_back(p.first.c_str(), p.second.c_str());
		EXPECT_EQ(c.params, got);
	}
}

TEST_F(CodecTest, SerializeWritesTheEnvelopeFirst) {
	larkspur::message::ConnectResponse fresh;
	// Token is written at the root, beside Result, although parsing looks for it under Data. A
	// ConnectResponse therefore does not get its token back from its own text.
	EXPECT_EQ("{\"Result\":{\"Code\":0,\"Message\":\"\"},\"Token\":\"\"}", serialized(fresh));

	struct Case {
		int32_t code;
		const char *message;
		const char *token;
		const char *json;
	} cases[] = {
	    {-1, "", "", "{\"Result\":{\"Code\":-1,\"Message\":\"\"},\"Token\":\"\"}"},
	    {-2147483647 - 1, "m", "t", "{\"Result\":{\"Code\":-2147483648,\"Message\":\"m\"},\"Token\":\"t\"}"},
	    {16, "say \"hi\"\n", "a\\b",
	     "{\"Result\":{\"Code\":16,\"Message\":\"say \\\"hi\\\"\\n\"},\"Token\":\"a\\\\b\"}"},
	};
	for (const Case &c : cases) {
		larkspur::message::ConnectResponse message;
		message.code = c.code;
		message.text = c.message;
		message.Token = c.token;
		EXPECT_EQ(c.json, serialized(message));
	}
	larkspur::message::HeartbeatResponse heartbeat;
	heartbeat.code = -7;
	// The heartbeat adds no member of its own here, so the text ends with the envelope.
	EXPECT_EQ("{\"Result\":{\"Code\":-7,\"Message\":\"\"}}", serialized(heartbeat));
}

TEST_F(CodecTest, SerializedMessageParsesBack) {
	larkspur::message::HeartbeatResponse sent;
	sent.code = -12;
	// Long enough to make the text outgrow a small buffer on the way out and back.
	sent.text = std::string(5000, 'q').c_str();
	larkspur::string text;
	sent.serialize_message(text);
	larkspur::message::HeartbeatResponse got;
	got.parse_message(text.c_str());
	EXPECT_EQ(-12, got.result_code());
	EXPECT_EQ(sent.text, got.text);
}

TEST_F(CodecTest, UnwritableMessageThrowsInsteadOfACutText) {
	NanRequest message;
	larkspur::string out("before");
	EXPECT_THROW(message.serialize_message(out), larkspur::LarkspurCustomException);
	// The caller's string may change only once the whole text is written; a failure must leave the
	// earlier content in place.
	EXPECT_STREQ("before", out.c_str());
}

// Any block the codec asks for may be refused: the call then ends in
// std::bad_alloc, as the library's containers do, and gives back what it took.
TEST_F(CodecTest, RunningOutOfMemoryEndsInBadAllocAndGivesEverythingBack) {
	std::string params;
	for (int i = 0; i < 100; ++i) // enough members to grow the parse stack
		params += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":\"v\"";
	const std::string body = R"({"Result":{"Code":0,"Message":"m"},"Data":{"Token":"t","Params":{)" + params + "}}}";
	// Dropping the first character of body removes its opening brace, so its members follow Deep
	// inside the same root object.
	const std::string deep_body = R"({"Deep":)" + std::string(40, '[') + std::string(40, ']') + "," + body.substr(1);
	larkspur::message::HeartbeatResponse sent;
	sent.text = std::string(1000, 'q').c_str(); // grows the output buffer
	struct Case {
		const char *name;
		std::function<void()> run;
	} cases[] = {
	    {"parse",
	     [&] {
		     larkspur::message::ConnectResponse reply;
		     reply.parse_message(body.c_str());
		     EXPECT_EQ(100u, reply.Params.size());
	     }},
	    {"parse past the nesting limit", // the second parser runs after the first stopped
	     [&] {
		     larkspur::message::ConnectResponse reply;
		     reply.parse_message(deep_body.c_str());
		     EXPECT_EQ(100u, reply.Params.size());
	     }},
	    {"serialize",
	     [&] {
		     larkspur::string out;
		     sent.serialize_message(out);
		     // The envelope around an empty message, {"Result":{"Code":0,"Message":""}}, is 34
		     // characters long, and the 1000 letters need no escaping.
		     EXPECT_EQ(1000u + 34u, out.size());
	     }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		bool done = false;
		size_t refused = 0;
		// Round 0 refuses the first block asked for, round 1 the second, and so on until a run
		// needs no more than it is granted. The bound of 200 ends the loop if the call fails at
		// every grant, and done then reports it.
		for (size_t grant = 0; !done && grant < 200; ++grant) {
			SCOPED_TRACE(grant);
			const size_t live = allocator.live_blocks;
			// The limit is set against the running total: after 50 allocations, a grant of 3 sets
			// it to 53 and the fourth new block is refused.
			allocator.refuse_after = allocator.allocations + grant;
			try {
				c.run();
				done = true;
			} catch (const std::bad_alloc &) {
				++refused;
			}
			allocator.refuse_after = SIZE_MAX;
			// Holds after a refusal and after success alike, because each run keeps its message
			// and output local; the text of sent lives outside the runs and is counted on both
			// sides.
			EXPECT_EQ(live, allocator.live_blocks);
		}
		EXPECT_TRUE(done);
		EXPECT_GT(refused, 0u) << "no refusal reached the call, so no failure road ran";
	}
}

} // namespace
