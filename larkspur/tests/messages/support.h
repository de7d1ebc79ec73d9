// Shared by the record and message tests: a tracking allocator that fails the
// test on a leak, a foreign pointer or a bad alignment request, the library
// set up over it, and small helpers that run a reader or writer.
#pragma once

#include "larkspur/json.h"
#include "larkspur/larkspur.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>

namespace lk_test {

class TrackingAllocator : public larkspur::Allocator {
  public:
	void *allocate(size_t size, size_t alignment) override {
		if (alignment != 4)
			++bad_alignments;
		void *p = malloc(size ? size : 1);
		live[p] = size;
		return p;
	}
	void deallocate(void *p) override {
		if (!p)
			return;
		if (live.erase(p) == 0) {
			++foreign_frees;
			return;
		}
		free(p);
	}
	size_t allocated_size(void *) override { return 0; }

	std::unordered_map<void *, size_t> live;
	int foreign_frees = 0;
	int bad_alignments = 0;
};

// Every test runs with the library set up over its own tracking allocator;
// whatever the test left alive when the library shuts down is a leak.
class LibraryTest : public ::testing::Test {
  protected:
	void SetUp() override { larkspur::initialize(7, &allocator, nullptr); }
	void TearDown() override {
		larkspur::shutdown();
		EXPECT_EQ(allocator.live.size(), 0u) << "blocks leaked";
		EXPECT_EQ(allocator.foreign_frees, 0);
		EXPECT_EQ(allocator.bad_alignments, 0);
	}

	TrackingAllocator allocator;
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
