// Set-up and tear-down of the library state, the URL buffers, the allocation
// functions and the exception's text limit.
#include "larkspur/json.h"
#include "larkspur/larkspur.h"
#include "larkspur/message/base.h"
#include "larkspur/rest_transport.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using larkspur_test::RecordingLogger;
using larkspur_test::TrackingAllocator;

namespace {

// Every test starts from a state like a fresh process: not set up, empty URLs.
class LibraryTest : public ::testing::Test {
  protected:
	// The URL buffers are not emptied by shutdown(), as ShutdownWithoutSetUpDoesNothing shows, so
	// URLs left by one test would reach the next without this.
	void SetUp() override { clear_urls(); }
	// The bodies that pass a local allocator call shutdown() themselves while it still exists, so
	// this call normally finds nothing set up and has no effect.
	void TearDown() override { larkspur::shutdown(); }
	static void clear_urls() {
		larkspur::set_auth_url("");
		larkspur::set_data_url("");
		larkspur::set_item_url("");
		larkspur::set_game_session_url("");
	}
};

TEST_F(LibraryTest, SecondInitializeChangesNothing) {
	TrackingAllocator first, second;
	RecordingLogger first_log, second_log;
	larkspur::initialize(larkspur::ENV_DEV, &first, &first_log);
	// The getter returns a pointer to a buffer, not a string of its own; the copy keeps the first
	// environment's text for comparing after the second call.
	std::string dev_auth = larkspur::get_auth_url();
	larkspur::IRestTransport *transport = larkspur::get_transport();
	larkspur::initialize(larkspur::ENV_PROD, &second, &second_log);
	EXPECT_EQ(dev_auth, larkspur::get_auth_url());
	EXPECT_EQ(&first, larkspur::get_allocator());
	EXPECT_EQ(&first_log, larkspur::get_logger());
	EXPECT_EQ(transport, larkspur::get_transport());
	EXPECT_EQ(0u, second.allocations);
	larkspur::shutdown();
	EXPECT_TRUE(first.clean());
}

TEST_F(LibraryTest, SetUpAfterShutdownTakesTheNewEnvironmentAndAllocator) {
	TrackingAllocator first, second;
	larkspur::initialize(larkspur::ENV_DEV, &first, nullptr);
	std::string dev_auth = larkspur::get_auth_url();
	larkspur::shutdown();
	EXPECT_TRUE(first.clean());
	EXPECT_EQ(nullptr, larkspur::get_allocator());
	EXPECT_EQ(nullptr, larkspur::get_transport());

	larkspur::initialize(larkspur::ENV_PROD, &second, nullptr);
	EXPECT_NE(dev_auth, larkspur::get_auth_url());
	EXPECT_EQ(&second, larkspur::get_allocator());
	ASSERT_NE(nullptr, larkspur::get_transport());
	EXPECT_GT(second.allocations, 0u) << "the new transport comes from the new allocator";
	EXPECT_EQ(0, larkspur::get_transport()->active_requests());
	larkspur::shutdown();
	EXPECT_TRUE(second.clean());
}

TEST_F(LibraryTest, UnknownEnvironmentKeepsTheUrlBuffers) {
	// The known environments are 0 to 2, so -1 and 3 lie just outside the range on either side and
	// 7 well beyond it. The last row asks the same with ENV_DEV's URLs already in the buffers.
	struct Case {
		int environment;
		bool after_dev_set_up;
	} cases[] = {{7, false}, {-1, false}, {3, false}, {7, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.environment);
		clear_urls();
		TrackingAllocator allocator;
		// Left empty for the first three rows, whose buffers clear_urls() has emptied; in the last
		// row they take ENV_DEV's URLs, which must survive both the shutdown and the set-up with
		// 7.
		std::string expected_auth, expected_data, expected_item;
		if (c.after_dev_set_up) {
			larkspur::initialize(larkspur::ENV_DEV, &allocator, nullptr);
			expected_auth = larkspur::get_auth_url();
			expected_data = larkspur::get_data_url();
			expected_item = larkspur::get_item_url();
			larkspur::shutdown();
		}
		larkspur::initialize(c.environment, &allocator, nullptr);
		EXPECT_EQ(expected_auth, larkspur::get_auth_url());
		EXPECT_EQ(expected_data, larkspur::get_data_url());
		EXPECT_EQ(expected_item, larkspur::get_item_url());
		EXPECT_STREQ("", larkspur::get_game_session_url());
		ASSERT_NE(nullptr, larkspur::get_transport());
		EXPECT_EQ(0, larkspur::get_transport()->active_requests());
		larkspur::shutdown();
		EXPECT_TRUE(allocator.clean());
	}
}

TEST_F(LibraryTest, EachEnvironmentGetsHttpsOriginsOfItsOwn) {
	// Indexed by environment, then by URL in the order auth, data, item. The texts are copied
	// because each set-up writes the same buffers again.
	std::string seen[3][3];
	for (int env = 0; env < 3; ++env) {
		TrackingAllocator allocator;
		larkspur::initialize(env, &allocator, nullptr);
		const char *urls[3] = {larkspur::get_auth_url(), larkspur::get_data_url(), larkspur::get_item_url()};
		for (int i = 0; i < 3; ++i) {
			std::string url = urls[i];
			SCOPED_TRACE(url);
			// Searching backwards from position 0 can match only at the very start, so this is a
			// prefix test.
			EXPECT_EQ(0u, url.rfind("https://", 0));
			EXPECT_NE('/', url.back());
			seen[env][i] = url;
		}
		EXPECT_STREQ("", larkspur::get_game_session_url());
		larkspur::shutdown();
	}
	// Environments 0 and 1 are each compared with 2 but not with one another, so those two may
	// share an origin.
	for (int i = 0; i < 3; ++i) {
		EXPECT_NE(seen[0][i], seen[2][i]);
		EXPECT_NE(seen[1][i], seen[2][i]);
	}
}

TEST_F(LibraryTest, ShutdownWithoutSetUpDoesNothing) {
	larkspur::set_auth_url("https://kept.example");
	larkspur::shutdown();
	larkspur::shutdown();
	EXPECT_EQ(nullptr, larkspur::get_transport());
	EXPECT_STREQ("https://kept.example", larkspur::get_auth_url());
}

TEST_F(LibraryTest, UrlSettersKeepAtMost254Characters) {
	typedef void (*Setter)(const char *);
	typedef char *(*Getter)();
	struct Buffer {
		const char *name;
		Setter set;
		Getter get;
	} buffers[] = {{"auth", larkspur::set_auth_url, larkspur::get_auth_url},
	               {"data", larkspur::set_data_url, larkspur::get_data_url},
	               {"item", larkspur::set_item_url, larkspur::get_item_url},
	               {"game session", larkspur::set_game_session_url, larkspur::get_game_session_url}};
	struct Case {
		size_t length;
		size_t kept;
	} cases[] = {{0, 0}, {1, 1}, {253, 253}, {254, 254}, {255, 254}, {300, 254}};
	for (const Buffer &b : buffers) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(b.name) + " " + std::to_string(c.length));
			// The text starts as the 8 characters of the scheme and grows to the wanted length;
			// for 0 and 1 the loop does nothing and resize() cuts it down, so length 1 gives "h".
			// The changing letters would show a shifted copy.
			std::string text = "https://";
			while (text.size() < c.length)
				text += static_cast<char>('a' + text.size() % 26);
			text.resize(c.length);
			b.set(text.c_str());
			EXPECT_EQ(text.substr(0, c.kept), b.get());
			EXPECT_EQ('\0', b.get()[larkspur::URL_BUFFER_SIZE - 1]);
		}
		b.set("https://x");
		b.set(nullptr);
		EXPECT_STREQ("", b.get());
	}
}

TEST_F(LibraryTest, AllocationFunctionsUseAlignmentFourAndReallocateCopies) {
	TrackingAllocator allocator;
	// 7 is no known environment, so the URL buffers stay as they are; the transport is still made,
	// and base_blocks counts what the library itself holds.
	larkspur::initialize(7, &allocator, nullptr);
	size_t base_blocks = allocator.live_blocks;

	char *block = static_cast<char *>(larkspur::reallocate(nullptr, 0, 8));
	ASSERT_NE(nullptr, block);
	memcpy(block, "abcdefgh", 8);
	// The rows form a chain: each old_size is the new_size before it, from 8 to 16, to 4 and to 4
	// again. Growing must keep all 8 letters, shrinking the first 4.
	struct Case {
		size_t old_size, new_size;
		const char *expect_prefix;
	} cases[] = {{8, 16, "abcdefgh"}, {16, 4, "abcd"}, {4, 4, "abcd"}};
	for (const Case &c : cases) {
		block = static_cast<char *>(larkspur::reallocate(block, c.old_size, c.new_size));
		ASSERT_NE(nullptr, block);
		EXPECT_EQ(0, memcmp(block, c.expect_prefix, strlen(c.expect_prefix)));
		EXPECT_EQ(base_blocks + 1, allocator.live_blocks);
	}
	larkspur::deallocate(block);
	larkspur::deallocate(nullptr);
	EXPECT_EQ(base_blocks, allocator.live_blocks);

	{
		// 200 and 40 characters are too long for a string's in-object buffer, so the containers
		// must ask the allocator. The inner scope destroys them before the count is checked again.
		larkspur::string s(200, 'x');
		larkspur::map<larkspur::string, larkspur::vector<int>> m;
		m[larkspur::string(40, 'k')].push_back(1);
		EXPECT_GT(allocator.live_blocks, base_blocks);
	}
	EXPECT_EQ(base_blocks, allocator.live_blocks);
	larkspur::shutdown();
	EXPECT_TRUE(allocator.clean());
}

TEST_F(LibraryTest, BlocksOutlivingTheSetUpGoBackToTheirAllocator) {
	TrackingAllocator allocator;
	larkspur::initialize(7, &allocator, nullptr);
	void *kept = larkspur::allocate(32);
	ASSERT_NE(nullptr, kept);
	larkspur::shutdown();
	EXPECT_EQ(nullptr, larkspur::get_allocator());
	EXPECT_EQ(1u, allocator.live_blocks);
	// No allocator is set any more, so the block must reach its own by some other route than
	// get_allocator().
	larkspur::deallocate(kept);
	EXPECT_TRUE(allocator.clean());
}

// After shutdown the allocator of the set-up may be gone with its owner (the
// plug-in destroys it right after the hub): every way the library takes memory
// fails as out of memory without asking it, while blocks still given back
// reach it.
TEST_F(LibraryTest, AllocationAfterShutdownFailsWithoutReachingTheLastAllocator) {
	struct CountingAllocator : TrackingAllocator {
		size_t requests = 0;
		void *allocate(size_t size, size_t alignment) override {
			++requests;
			return TrackingAllocator::allocate(size, alignment);
		}
	};
	struct Case {
		const char *what;
		bool (*fails)(void *kept); // true when the allocation failed as the library's path does
	} cases[] = {
	    {"allocate", [](void *) { return larkspur::allocate(32) == nullptr; }},
	    {"reallocate of nothing", [](void *) { return larkspur::reallocate(nullptr, 0, 16) == nullptr; }},
	    {"reallocate of a kept block", [](void *kept) { return larkspur::reallocate(kept, 32, 64) == nullptr; }},
	    {"string",
	     [](void *) {
		     try {
			     larkspur::string s(100, 'x');
		     } catch (const std::bad_alloc &) {
			     return true;
		     }
		     return false;
	     }},
	    {"map",
	     [](void *) {
		     larkspur::map<int, int> m;
		     try {
			     m[1] = 2;
		     } catch (const std::bad_alloc &) {
			     return m.empty();
		     }
		     return false;
	     }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		CountingAllocator allocator;
		larkspur::initialize(7, &allocator, nullptr);
		void *kept = larkspur::allocate(32);
		ASSERT_NE(nullptr, kept);
		larkspur::shutdown();
		size_t requests = allocator.requests;
		EXPECT_TRUE(c.fails(kept));
		EXPECT_EQ(requests, allocator.requests) << "the allocator of the ended set-up was asked";
		EXPECT_EQ(1u, allocator.live_blocks) << "a failed reallocate keeps the old block";
		larkspur::deallocate(kept);
		EXPECT_TRUE(allocator.clean());
	}
}

TEST_F(LibraryTest, TransportThatCannotBeAllocatedIsLoggedAndSetUpCompletes) {
	struct Case {
		bool with_logger;
	} cases[] = {{true}, {false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.with_logger);
		TrackingAllocator allocator;
		RecordingLogger logger;
		allocator.refuse_after = 0;
		larkspur::initialize(larkspur::ENV_DEV, &allocator, c.with_logger ? &logger : nullptr);
		EXPECT_EQ(nullptr, larkspur::get_transport());
		EXPECT_EQ(&allocator, larkspur::get_allocator());
		EXPECT_EQ(c.with_logger ? 1 : 0, logger.count);
		EXPECT_EQ(c.with_logger, logger.has('e', "Failed to initialize transport implementation"));
		// Set up all the same: a second set-up changes nothing.
		larkspur::initialize(larkspur::ENV_DEV, &allocator, c.with_logger ? &logger : nullptr);
		EXPECT_EQ(c.with_logger ? 1 : 0, logger.count);
		larkspur::shutdown();
		EXPECT_EQ(nullptr, larkspur::get_allocator());
		EXPECT_TRUE(allocator.clean());
	}
}

TEST_F(LibraryTest, ContainerThrowsBadAllocWhenTheAllocatorRefuses) {
	TrackingAllocator allocator;
	larkspur::initialize(7, &allocator, nullptr);
	// The limit is set to the count so far, which makes the next request the first one refused;
	// the largest size_t lifts it again before shutdown().
	allocator.refuse_after = allocator.allocations;
	EXPECT_THROW({ larkspur::string s(100, 'x'); }, std::bad_alloc);
	allocator.refuse_after = static_cast<size_t>(-1);
	larkspur::shutdown();
	EXPECT_TRUE(allocator.clean());
}

TEST(CustomException, KeepsAtMost63Characters) {
	struct Case {
		size_t length;
		size_t kept;
	} cases[] = {{0, 0}, {10, 10}, {62, 62}, {63, 63}, {64, 63}, {100, 63}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.length);
		std::string text;
		for (size_t i = 0; i < c.length; ++i)
			text += static_cast<char>('A' + i % 26);
		larkspur::LarkspurCustomException e(text.c_str());
		EXPECT_EQ(text.substr(0, c.kept), e.what());
		// The copy must hold the text itself, and the base reference checks that what() is the
		// virtual override a handler for std::exception would reach.
		larkspur::LarkspurCustomException copy(e);
		EXPECT_STREQ(e.what(), copy.what());
		const std::exception &base = copy;
		EXPECT_EQ(text.substr(0, c.kept), base.what());
	}
	EXPECT_STREQ("", larkspur::LarkspurCustomException(nullptr).what());
}

} // namespace
