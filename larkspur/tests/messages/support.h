// Shared by the record and message tests: a tracking allocator that fails the
// test on a leak, a foreign pointer or a bad alignment request, the library
// set up over it, and small helpers that run a reader or writer.
#pragma once

#include "larkspur/json.h"
#include "larkspur/larkspur.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace lk_test {

// Every test runs with the library set up over its own tracking allocator;
// whatever the test left alive when the library shuts down is a leak.
class LibraryTest : public ::testing::Test {
  protected:
	void SetUp() override { larkspur::initialize(7, &allocator, nullptr); }
	void TearDown() override {
		larkspur::shutdown();
		EXPECT_EQ(allocator.live_blocks, 0u) << "blocks leaked";
		EXPECT_EQ(allocator.bad_frees, 0u);
		EXPECT_EQ(allocator.bad_alignments, 0u);
	}

	larkspur_test::TrackingAllocator allocator;
};

/// The text of the LarkspurCustomException that fn throws, "" when it throws
/// none. Any other exception fails the test.
inline std::string failure_of(const std::function<void()> &fn) {
	try {
		fn();
	} catch (const larkspur::LarkspurCustomException &e) {
		return e.what();
	} catch (...) {
		ADD_FAILURE() << "unexpected exception type";
		return "<other exception>";
	}
	return "";
}

/// The compact text of a document.
inline std::string json_text(const larkspur::JsonValue &value) {
	larkspur::JsonBaseAllocator buffer_base;
	larkspur::JsonBaseAllocator writer_base;
	larkspur::JsonStringBuffer buffer(&buffer_base);
	larkspur::JsonWriter writer(buffer, &writer_base);
	value.Accept(writer);
	return std::string(buffer.GetString(), buffer.GetSize());
}

inline std::string str(const larkspur::string &s) { return std::string(s.data(), s.size()); }

/// A map of library texts (attributes, parameters) as a standard one.
inline std::map<std::string, std::string> std_map(const larkspur::map<larkspur::string, larkspur::string> &texts) {
	std::map<std::string, std::string> out;
	for (const auto &entry : texts)
		out[str(entry.first)] = str(entry.second);
	return out;
}

/// A successful envelope's result member.
constexpr const char *OK = R"("Result":{"Code":0,"Message":""})";

/// The failure text of reading body into message, "" when it reads.
template <class M> std::string parse(M &message, const std::string &body) {
	return failure_of([&] { message.parse_message(body.c_str()); });
}

/// The text message writes.
template <class M> std::string serialized(const M &message) {
	larkspur::string out;
	message.serialize_message(out);
	return str(out);
}

/// A successful reply with the given members after its result.
inline std::string body(const std::string &members) {
	return std::string("{") + OK + (members.empty() ? "" : ",") + members + "}";
}

} // namespace lk_test
