// allocator_tracking: engine API 4 as plugin_host gives it. Every block is
// tracked to the named allocator that handed it out, so a leak, a double free,
// a free through the wrong allocator, a foreign block or a bad alignment fails
// the run. The Host table reads the counters back for scripts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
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

namespace plugin_host {

struct Block {
	engine::AllocatorObject *owner;
	size_t size;
};

struct AllocatorTracking {
	/// Every allocator made in the run, in creation order; destroyed ones stay
	/// (not alive) so a stale handle is recognised.
	std::vector<std::unique_ptr<engine::AllocatorObject>> allocators;
	std::unordered_map<void *, Block> blocks;
	/// Blocks given back, kept to tell a double free from a foreign pointer.
	std::unordered_set<void *> freed;
};

/// The run's one tracker, behind tracking_allocator_api.
extern AllocatorTracking allocator_tracking;

/// Engine API 4 over allocator_tracking; lives for the whole run. Misuse is a
/// failure of the run and answers null or does nothing.
extern engine::EngineAllocatorApi tracking_allocator_api;

/// At the end of the run, once the plug-ins are unloaded: fails every
/// allocator never destroyed and frees every block still held.
void close_allocator_tracking();

} // namespace plugin_host
