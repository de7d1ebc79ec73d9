// tracking_allocator: the engine's allocator API (4) as both engine stand-ins
// give it, plugin_host and the test engine plug-in C++ tests link. Every block
// is tracked to the named allocator that handed it out, so a leak, a double
// free, a free through the wrong allocator, a foreign block or a bad alignment
// is found; each stand-in words and reports what is found its own way.
//
// A tracker may be used from several threads at once: the client library's
// endpoint discovery allocates on a thread of its own while the game thread
// goes on allocating, through the same allocator or another of the tracker.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/engine/plugin_api.h"

namespace engine {
/// The engine's allocator object; plug-ins see only the opaque handle.
struct AllocatorObject {
	std::string name;
	uint64_t live_blocks = 0;
	uint64_t live_bytes = 0;
	uint64_t allocations = 0;
	uint64_t frees = 0;
	bool alive = true;
};
} // namespace engine

namespace tracking_allocator {

/// What the tracker refuses (or, for a leak, cleans up after).
enum Misuse {
	MISUSE_DESTROY_NOT_ALIVE,  // destroy_allocator of a handle that is no live allocator
	MISUSE_LEAK,               // destroy_allocator with blocks still live; they are freed
	MISUSE_ALLOCATE_NOT_ALIVE, // allocate through a handle that is no live allocator
	MISUSE_BAD_ALIGNMENT,      // an alignment of zero or not a power of two
	MISUSE_DOUBLE_FREE,        // a block given back before
	MISUSE_FOREIGN_FREE,       // a pointer no allocator handed out
	MISUSE_WRONG_ALLOCATOR,    // a block freed through another allocator than its own
	MISUSE_NEVER_DESTROYED,    // found by close_tracker; its blocks are freed
};

struct MisuseReport {
	Misuse misuse;
	/// The allocator the call named, when the tracker made it (destroyed ones
	/// too); null for a handle it never made. For a leak or an allocator never
	/// destroyed its counters still hold the live blocks.
	const engine::AllocatorObject *through;
	/// The block's own allocator (wrong allocator only), else null.
	const engine::AllocatorObject *owner;
	/// The pointer given back (double, foreign and wrong-allocator frees).
	const void *block;
	/// The alignment asked for (bad alignment only).
	size_t alignment;
};

struct Block {
	engine::AllocatorObject *owner;
	size_t size;
};

struct Tracker {
	explicit Tracker(void (*report_misuse)(const MisuseReport &report) = nullptr) : report(report_misuse) {}
	Tracker(const Tracker &) = delete;
	Tracker &operator=(const Tracker &) = delete;

	/// Held by every operation below for the whole call, the call of report
	/// included. Read the records through read_allocator rather than the
	/// fields, which another thread may be changing.
	std::mutex mutex;
	/// Every allocator made, in creation order; destroyed ones stay (not
	/// alive) so a stale handle is recognised.
	std::vector<std::unique_ptr<engine::AllocatorObject>> allocators;
	std::unordered_map<void *, Block> blocks;
	/// Blocks given back, kept to tell a double free from a foreign pointer.
	std::unordered_set<void *> freed;
	/// With budget >= 0, only that many more allocations succeed; -1 is no
	/// limit. Set through set_budget once other threads may allocate.
	long budget = -1;
	/// Fills each new block with stale-looking bytes, so a slot read before it
	/// is written shows.
	bool poison_new_blocks = false;
	/// Told of every misuse before the call returns, with the lock held (so
	/// it must not call the tracker); null tells no one.
	void (*report)(const MisuseReport &report);
};

/// A copy of one allocator's record.
struct AllocatorRecord {
	/// The allocator's name; the text lives as long as the tracker keeps the
	/// allocator (until forget_allocators).
	const char *name;
	uint64_t live_blocks;
	uint64_t live_bytes;
	uint64_t allocations;
	uint64_t frees;
	bool alive;
};

/// A new live allocator named name ("(null)" for null), owned by the tracker.
engine::AllocatorObject *make_allocator(Tracker &t, const char *name);
/// Frees the allocator's blocks (a leak when there are any) and marks it
/// destroyed; a handle that is no live allocator is refused.
void destroy_allocator(Tracker &t, engine::AllocatorObject *a);
/// A block of size bytes at that alignment (at least that of a pointer), or
/// null on a misuse, on an exhausted budget or when memory runs out.
void *allocate(Tracker &t, engine::AllocatorObject *a, size_t size, size_t alignment);
/// Gives a block back to its own allocator; null does nothing, any misuse
/// leaves the block where it was.
void deallocate(Tracker &t, engine::AllocatorObject *a, void *memory);
/// Reports every allocator still alive as never destroyed, frees its blocks
/// and marks it destroyed.
void close_tracker(Tracker &t);
/// The record of the index-th allocator made (destroyed ones count) into out;
/// false, out untouched, past the last one.
bool read_allocator(Tracker &t, size_t index, AllocatorRecord *out);
/// Sets the budget (see Tracker::budget).
void set_budget(Tracker &t, long budget);
/// Forgets every allocator (destroyed or not: close the tracker first) and
/// every freed block, and lifts the budget: a fresh start for the next user.
void forget_allocators(Tracker &t);

} // namespace tracking_allocator
