// The engine SDK containers: the growth rule every plug-in table follows and
// the text appenders log lines and ids are built with.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "platform/plugin_foundation/array.h"
#include "platform/plugin_foundation/dynamic_string.h"
#include "platform/plugin_foundation/murmur_hash.h"
#include "tests/plugin_foundation/tracking_allocator.h"

namespace pf = plugin_foundation;

namespace {

using pf_test::TrackingAllocator;

// Each growth gives twice the old capacity plus 10: 0 to 10, 10 to 30, 30 to 70, 70 to 150. The
// counts are running totals, since n carries over from row to row, and {10, 10} shows that filling
// the array exactly does not grow it early.
TEST(Array, GrowsToTwiceCapacityPlusTenOrWhatIsNeeded) {
	TrackingAllocator a;
	pf::Array<int> v(a);
	struct Step {
		uint32_t push_until;
		uint32_t capacity;
	} steps[] = {{1, 10}, {10, 10}, {11, 30}, {31, 70}, {71, 150}};
	uint32_t n = 0;
	for (const Step &s : steps) {
		while (n < s.push_until)
			ASSERT_TRUE(pf::array::push_back(v, int(n++)));
		EXPECT_EQ(v.capacity, s.capacity) << "after " << s.push_until << " pushes";
	}
	// Doubling would give only 2 * 150 + 10 = 310, so the request itself sets the capacity.
	pf::array::reserve(v, 1000);
	EXPECT_EQ(v.capacity, 1000u) << "a larger need wins over the doubling";
	for (uint32_t i = 0; i < n; ++i)
		ASSERT_EQ(v[i], int(i));
}

TEST(Array, PushOfOwnElementSurvivesGrowth) {
	TrackingAllocator a;
	pf::Array<int> v(a);
	for (int i = 0; i < 10; ++i)
		pf::array::push_back(v, i + 100);
	// The ten pushes above filled the capacity of 10, so this one has to grow while its argument
	// may still refer into the old block. The value must be read before that block goes.
	pf::array::push_back(v, v[3]);
	EXPECT_EQ(v[10], 103);
}

TEST(Array, OutOfMemoryLeavesArrayUnchanged) {
	TrackingAllocator a;
	pf::Array<int> v(a);
	for (int i = 0; i < 10; ++i)
		pf::array::push_back(v, i);
	// Set only now, because the first ten pushes needed a block; from here each allocation is
	// refused.
	a.budget = 0;
	EXPECT_FALSE(pf::array::push_back(v, 10));
	EXPECT_EQ(v.size, 10u);
	EXPECT_EQ(v.capacity, 10u);
	EXPECT_EQ(v[9], 9);
}

TEST(DynamicString, Appenders) {
	TrackingAllocator a;
	struct Case {
		const char *name;
		// The lambdas below capture nothing, which is what lets them convert to this plain
		// function pointer.
		void (*append)(pf::DynamicString &);
		const char *expected;
	} cases[] = {
	    {"padded 5", [](pf::DynamicString &s) { s.append_padded_int64(5); }, "0000000000000005"},
	    {"padded -5", [](pf::DynamicString &s) { s.append_padded_int64(-5); }, "-000000000000005"},
	    {"padded min", [](pf::DynamicString &s) { s.append_padded_int64(INT64_MIN); }, "-9223372036854775808"},
	    {"hex64", [](pf::DynamicString &s) { s.append_hex64(0xabcULL); }, "0000000000000abc"},
	    {"hex64 max", [](pf::DynamicString &s) { s.append_hex64(UINT64_MAX); }, "ffffffffffffffff"},
	    {"int", [](pf::DynamicString &s) { s.append_int(-42); }, "-42"},
	    {"free int", [](pf::DynamicString &s) { pf::append_int(s, INT32_MIN); }, "-2147483648"},
	    {"uint", [](pf::DynamicString &s) { s.append_uint(4294967295u); }, "4294967295"},
	    {"char and text", [](pf::DynamicString &s) { s.append("ab").append_char('c').append(""); }, "abc"},
	    {"replace",
	     [](pf::DynamicString &s) {
		     s.append("old");
		     s = "new";
	     },
	     "new"},
	    // Texts of the string itself: the block they sit in may move as it grows.
	    {"append of its own text, growing",
	     [](pf::DynamicString &s) {
		     s.append("0123456789").append("0123456789"); // 20 of 30
		     // The result needs 40 characters but the capacity is 30, so the source text lies in a
		     // block that is replaced during the call.
		     s.append(s.c_str());
	     },
	     "0123456789012345678901234567890123456789"},
	    {"replace by its own tail",
	     [](pf::DynamicString &s) {
		     s.append("0123456789");
		     // Source and destination overlap here: clearing or overwriting the string before
		     // reading the tail would lose it.
		     s = s.c_str() + 3;
	     },
	     "3456789"},
	};
	for (const Case &c : cases) {
		pf::DynamicString s(a);
		c.append(s);
		EXPECT_STREQ(s.c_str(), c.expected) << c.name;
		EXPECT_EQ(s.size(), strlen(c.expected)) << c.name << ": the terminator is not counted";
	}
}

TEST(DynamicString, GrowsByTheArrayRule) {
	TrackingAllocator a;
	pf::DynamicString s(a);
	s.append("0123456789");
	// Ten characters fit a capacity of 10, so the terminator is not counted in the capacity
	// either.
	EXPECT_EQ(s.capacity(), 10u);
	s.append_char('x');
	EXPECT_EQ(s.capacity(), 30u);
	// 11 + 100 = 111 characters exceed the 2 * 30 + 10 = 70 of the doubling, so the need wins.
	s.append(std::string(100, 'y').c_str());
	EXPECT_EQ(s.capacity(), 111u);
}

TEST(MurmurHash64, EveryByteCountsAndNothingBeyondIsRead) {
	// Each length from 0 to 16 exercises the tail switch; the buffer is
	// allocated exactly so AddressSanitizer sees any read past the end.
	std::set<uint64_t> seen;
	for (size_t len = 0; len <= 16; ++len) {
		// malloc(0) may return null, so length 0 still gets a real one-byte block.
		char *bytes = static_cast<char *>(malloc(len ? len : 1));
		memset(bytes, 'a', len);
		seen.insert(pf::murmur_hash_64(bytes, len, 0));
		if (len) {
			uint64_t h = pf::murmur_hash_64(bytes, len, 0);
			bytes[len - 1] = 'b';
			EXPECT_NE(h, pf::murmur_hash_64(bytes, len, 0)) << "last byte of " << len;
		}
		free(bytes);
	}
	// One hash for each length from 0 to 16: runs of the same byte must differ by length alone.
	EXPECT_EQ(seen.size(), 17u);
	EXPECT_NE(pf::murmur_hash_64("x", 1, 0), pf::murmur_hash_64("x", 1, 1)) << "the seed counts";
}

} // namespace
