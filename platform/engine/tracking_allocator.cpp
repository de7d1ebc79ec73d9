// tracking_allocator: blocks come from posix_memalign and go back to free only
// through the allocator that handed them out; the checks here are what make a
// plug-in's memory mistakes fail a run or a test instead of passing silently.
// Every operation runs whole under the tracker's lock: the map of blocks, the
// counters and the budget are one state, which two threads allocating at once
// would otherwise tear.
#include "platform/engine/tracking_allocator.h"

#include <stdlib.h>
#include <string.h>

namespace tracking_allocator {

namespace {

// Compares a by address alone and never dereferences it, so even a handle this tracker did not
// make can be looked up.
engine::AllocatorObject *find_allocator(const Tracker &t, const engine::AllocatorObject *a) {
	for (auto &p : t.allocators)
		if (p.get() == a)
			return p.get();
	return nullptr;
}

bool is_live(const Tracker &t, const engine::AllocatorObject *a) {
	const engine::AllocatorObject *known = find_allocator(t, a);
	return known && known->alive;
}

void report(const Tracker &t, Misuse misuse, const engine::AllocatorObject *through,
            const engine::AllocatorObject *owner = nullptr, const void *block = nullptr, size_t alignment = 0) {
	if (t.report)
		t.report(MisuseReport{misuse, find_allocator(t, through), owner, block, alignment});
}

void release_blocks_of(Tracker &t, engine::AllocatorObject *a) {
	for (auto it = t.blocks.begin(); it != t.blocks.end();) {
		if (it->second.owner == a) {
			free(it->first);
			// erase invalidates it and returns the next position, so only the other branch
			// advances.
			it = t.blocks.erase(it);
		} else {
			++it;
		}
	}
	a->live_blocks = 0;
	a->live_bytes = 0;
}

} // namespace

engine::AllocatorObject *make_allocator(Tracker &t, const char *name) {
	std::lock_guard<std::mutex> lock(t.mutex);
	t.allocators.push_back(std::make_unique<engine::AllocatorObject>());
	t.allocators.back()->name = name ? name : "(null)";
	return t.allocators.back().get();
}

void destroy_allocator(Tracker &t, engine::AllocatorObject *a) {
	std::lock_guard<std::mutex> lock(t.mutex);
	if (!is_live(t, a)) {
		report(t, MISUSE_DESTROY_NOT_ALIVE, a);
		return;
	}
	if (a->live_blocks)
		report(t, MISUSE_LEAK, a);
	release_blocks_of(t, a);
	a->alive = false;
}

void *allocate(Tracker &t, engine::AllocatorObject *a, size_t size, size_t alignment) {
	std::lock_guard<std::mutex> lock(t.mutex);
	if (!is_live(t, a)) {
		report(t, MISUSE_ALLOCATE_NOT_ALIVE, a);
		return nullptr;
	}
	if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
		report(t, MISUSE_BAD_ALIGNMENT, a, nullptr, nullptr, alignment);
		return nullptr;
	}
	if (t.budget == 0)
		return nullptr;
	if (t.budget > 0)
		--t.budget;
	void *p = nullptr;
	if (posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size ? size : 1) != 0)
		return nullptr;
	if (t.poison_new_blocks)
		memset(p, 0xa5, size);
	t.freed.erase(p);
	t.blocks[p] = Block{a, size};
	a->live_blocks++;
	a->live_bytes += size;
	a->allocations++;
	return p;
}

void deallocate(Tracker &t, engine::AllocatorObject *a, void *memory) {
	if (!memory)
		return;
	std::lock_guard<std::mutex> lock(t.mutex);
	auto it = t.blocks.find(memory);
	if (it == t.blocks.end()) {
		report(t, t.freed.count(memory) ? MISUSE_DOUBLE_FREE : MISUSE_FOREIGN_FREE, a, nullptr, memory);
		return;
	}
	engine::AllocatorObject *owner = it->second.owner;
	if (owner != a) {
		report(t, MISUSE_WRONG_ALLOCATOR, a, owner, memory);
		return;
	}
	owner->live_blocks--;
	owner->live_bytes -= it->second.size;
	owner->frees++;
	t.blocks.erase(it);
	t.freed.insert(memory);
	free(memory);
}

void close_tracker(Tracker &t) {
	std::lock_guard<std::mutex> lock(t.mutex);
	for (auto &a : t.allocators) {
		if (!a->alive)
			continue;
		report(t, MISUSE_NEVER_DESTROYED, a.get());
		release_blocks_of(t, a.get());
		a->alive = false;
	}
}

bool read_allocator(Tracker &t, size_t index, AllocatorRecord *out) {
	std::lock_guard<std::mutex> lock(t.mutex);
	if (index >= t.allocators.size())
		return false;
	const engine::AllocatorObject &a = *t.allocators[index];
	*out = AllocatorRecord{a.name.c_str(), a.live_blocks, a.live_bytes, a.allocations, a.frees, a.alive};
	return true;
}

void set_budget(Tracker &t, long budget) {
	std::lock_guard<std::mutex> lock(t.mutex);
	t.budget = budget;
}

void forget_allocators(Tracker &t) {
	std::lock_guard<std::mutex> lock(t.mutex);
	t.allocators.clear();
	t.freed.clear();
	t.budget = -1;
}

} // namespace tracking_allocator
