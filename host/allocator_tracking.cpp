// allocator_tracking: the strict engine allocator of plugin_host. The
// tracking is platform/engine's; what is plugin_host's own is the wording of
// each misuse as a "plugin_host: " failure of the run.
#include "host/allocator_tracking.h"

#include "host/run_failures.h"

namespace plugin_host {

namespace {

// Called by the tracker for each misuse it reports. The leak, alignment and never-destroyed cases
// read r.through unchecked, and the wrong-allocator case reads r.owner, so the report must carry
// them.
void fail_run(const tracking_allocator::MisuseReport &r) {
	using namespace tracking_allocator;
	// A handle the tracker never made, or one already destroyed, has no name
	// worth printing.
	const char *through = r.through && r.through->alive ? r.through->name.c_str() : nullptr;
	switch (r.misuse) {
	case MISUSE_DESTROY_NOT_ALIVE:
		fail("destroy_allocator of an allocator that is not alive");
		break;
	case MISUSE_LEAK:
		// The casts make the counts match %llu whatever integer type the tracker keeps them in.
		fail("leak: allocator \"%s\" destroyed with %llu live blocks (%llu bytes)", r.through->name.c_str(),
		     (unsigned long long)r.through->live_blocks, (unsigned long long)r.through->live_bytes);
		break;
	case MISUSE_ALLOCATE_NOT_ALIVE:
		fail("allocate through an allocator that is not alive");
		break;
	case MISUSE_BAD_ALIGNMENT:
		fail("misaligned request: allocator \"%s\" asked for alignment %zu", r.through->name.c_str(), r.alignment);
		break;
	case MISUSE_DOUBLE_FREE:
		fail("double free of %p through allocator \"%s\"", r.block, through ? through : "?");
		break;
	case MISUSE_FOREIGN_FREE:
		fail("free of %p, which no engine allocator handed out (a foreign or misaligned block)", r.block);
		break;
	// Two allocators are involved here: the owner that handed the block out, and the one it was
	// freed through, which may already be destroyed and then has no name to print.
	case MISUSE_WRONG_ALLOCATOR:
		fail("block %p of allocator \"%s\" freed through allocator \"%s\"", r.block, r.owner->name.c_str(),
		     through ? through : "(not alive)");
		break;
	case MISUSE_NEVER_DESTROYED:
		fail("allocator \"%s\" never destroyed (%llu live blocks)", r.through->name.c_str(),
		     (unsigned long long)r.through->live_blocks);
		break;
	}
}

// The engine's function table has no room for a tracker argument, so this and the three functions
// below bind every call to the one global tracker.
engine::AllocatorObject *make_allocator(const char *name) {
	return tracking_allocator::make_allocator(allocator_tracking, name);
}
void destroy_allocator(engine::AllocatorObject *a) { tracking_allocator::destroy_allocator(allocator_tracking, a); }
void *allocate(engine::AllocatorObject *a, size_t size, size_t alignment) {
	return tracking_allocator::allocate(allocator_tracking, a, size, alignment);
}
void deallocate(engine::AllocatorObject *a, void *memory) {
	tracking_allocator::deallocate(allocator_tracking, a, memory);
}

} // namespace

tracking_allocator::Tracker allocator_tracking(fail_run);

// Filled by position, so the order must follow the members of EngineAllocatorApi.
engine::EngineAllocatorApi tracking_allocator_api = {make_allocator, destroy_allocator, allocate, deallocate};

// Misuse found while closing also goes through fail_run, so call this while failures can still be
// recorded.
void close_allocator_tracking() { tracking_allocator::close_tracker(allocator_tracking); }

} // namespace plugin_host
