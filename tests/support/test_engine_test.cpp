// The test engine itself: each misuse a plug-in could commit fails the
// running test, and a clean run reports nothing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/test_engine.h"

namespace {

// Drives the engine's allocator and profiler APIs as a plug-in would and checks which test
// failures they raise. The fixture resets the shared engine state before fetching the allocator
// table, so records from an earlier test can't count here. The reset in TearDown also reports
// leftovers, so a test must balance its use or have check_clean report the remains first.
struct Engine : ::testing::Test {
	engine::EngineAllocatorApi *api = nullptr;
	void SetUp() override {
		test_engine::reset();
		api = static_cast<engine::EngineAllocatorApi *>(test_engine::get_engine_api(engine::ENGINE_ALLOCATOR_API_ID));
	}
	void TearDown() override { test_engine::reset(); }
};

TEST_F(Engine, AcceptsBalancedUse) {
	engine::AllocatorObject *a = api->make_allocator("a");
	void *p = api->allocate(a, 100, 64);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
	EXPECT_EQ(test_engine::allocator_stats("a").live_blocks, 1u);
	api->deallocate(a, p);
	api->destroy_allocator(a);
	auto *profiler =
	    static_cast<engine::EngineProfilerApi *>(test_engine::get_engine_api(engine::ENGINE_PROFILER_API_ID));
	profiler->begin_scope("s");
	profiler->end_scope();
	test_engine::check_clean();
	EXPECT_EQ(test_engine::profiler_stats().begun, 1u);
}

TEST_F(Engine, FailsEachMisuse) {
	engine::AllocatorObject *a = api->make_allocator("a");
	engine::AllocatorObject *b = api->make_allocator("b");
	void *p = api->allocate(a, 8, 8);
	// EXPECT_NONFATAL_FAILURE wants exactly one failure containing the text. The refused free must
	// leave the block with a, or the next, correct free would fail.
	EXPECT_NONFATAL_FAILURE(api->deallocate(b, p), "freed through allocator \"b\"");
	api->deallocate(a, p);
	EXPECT_NONFATAL_FAILURE(api->deallocate(a, p), "double free");
	int local;
	EXPECT_NONFATAL_FAILURE(api->deallocate(a, &local), "no allocator handed out");
	// 12 is not a power of two. The inner EXPECT_EQ must pass, since a non-null result would add a
	// second failure.
	EXPECT_NONFATAL_FAILURE(EXPECT_EQ(api->allocate(a, 8, 12), nullptr), "bad alignment 12");
	api->allocate(a, 8, 4);
	// Only the block from the line above counts: p was freed and the misaligned request gave none.
	EXPECT_NONFATAL_FAILURE(api->destroy_allocator(a), "leak: allocator \"a\" destroyed with 1 live blocks");
	EXPECT_NONFATAL_FAILURE(test_engine::check_clean(), "allocator \"b\" never destroyed");
	auto *profiler =
	    static_cast<engine::EngineProfilerApi *>(test_engine::get_engine_api(engine::ENGINE_PROFILER_API_ID));
	EXPECT_NONFATAL_FAILURE(profiler->end_scope(), "without an open scope");
	profiler->begin_scope("open");
	// Expecting one failure also shows that the earlier check_clean dropped b after reporting it.
	EXPECT_NONFATAL_FAILURE(test_engine::check_clean(), "1 profiler scopes left open");
}

// A handle kept after its allocator is destroyed is refused, not followed.
TEST_F(Engine, FailsUseOfADestroyedAllocator) {
	engine::AllocatorObject *a = api->make_allocator("a");
	api->destroy_allocator(a);
	EXPECT_NONFATAL_FAILURE(api->destroy_allocator(a), "destroy_allocator of an allocator that is not alive");
	EXPECT_NONFATAL_FAILURE(EXPECT_EQ(api->allocate(a, 8, 8), nullptr),
	                        "allocate through an allocator that is not alive");
	// The record stays readable after destruction, and the refused allocation leaves its count at
	// 0.
	EXPECT_FALSE(test_engine::allocator_stats("a").alive);
	EXPECT_EQ(test_engine::allocator_stats("a").allocations, 0u);
}

} // namespace
