// allocator_tracking: the strict engine allocator. Blocks come from
// posix_memalign and go back to free only through the allocator that handed
// them out; the checks here are what make a plug-in's memory mistakes fail a
// test run instead of passing silently.
#include "host/allocator_tracking.h"

#include <stdlib.h>

#include "host/run_failures.h"

namespace plugin_host {

AllocatorTracking allocator_tracking;

namespace {

bool is_live_allocator(engine::AllocatorObject *a) {
	for (auto &p : allocator_tracking.allocators)
		if (p.get() == a)
			return a->alive;
	return false;
}

engine::AllocatorObject *make_allocator(const char *name) {
	allocator_tracking.allocators.push_back(std::make_unique<engine::AllocatorObject>());
	allocator_tracking.allocators.back()->name = name ? name : "(null)";
	return allocator_tracking.allocators.back().get();
}

void release_blocks_of(engine::AllocatorObject *a) {
	for (auto it = allocator_tracking.blocks.begin(); it != allocator_tracking.blocks.end();) {
		if (it->second.owner == a) {
			free(it->first);
			it = allocator_tracking.blocks.erase(it);
		} else {
			++it;
		}
	}
}

void destroy_allocator(engine::AllocatorObject *a) {
	if (!is_live_allocator(a)) {
		fail("destroy_allocator of an allocator that is not alive");
		return;
	}
	if (a->live_blocks)
		fail("leak: allocator \"%s\" destroyed with %llu live blocks (%llu bytes)", a->name.c_str(),
		     (unsigned long long)a->live_blocks, (unsigned long long)a->live_bytes);
	release_blocks_of(a);
	a->alive = false;
}

void *allocate(engine::AllocatorObject *a, size_t size, size_t alignment) {
	if (!is_live_allocator(a)) {
		fail("allocate through an allocator that is not alive");
		return nullptr;
	}
	if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
		fail("misaligned request: allocator \"%s\" asked for alignment %zu", a->name.c_str(), alignment);
		return nullptr;
	}
	void *p = nullptr;
	size_t align = alignment < sizeof(void *) ? sizeof(void *) : alignment;
	if (posix_memalign(&p, align, size ? size : 1) != 0)
		return nullptr;
	allocator_tracking.freed.erase(p);
	allocator_tracking.blocks[p] = Block{a, size};
	a->live_blocks++;
	a->live_bytes += size;
	a->allocations++;
	return p;
}

void deallocate(engine::AllocatorObject *a, void *memory) {
	if (!memory)
		return;
	auto it = allocator_tracking.blocks.find(memory);
	if (it == allocator_tracking.blocks.end()) {
		if (allocator_tracking.freed.count(memory))
			fail("double free of %p through allocator \"%s\"", memory, is_live_allocator(a) ? a->name.c_str() : "?");
		else
			fail("free of %p, which no engine allocator handed out (a foreign or misaligned block)", memory);
		return;
	}
	engine::AllocatorObject *owner = it->second.owner;
	if (owner != a) {
		fail("block %p of allocator \"%s\" freed through allocator \"%s\"", memory, owner->name.c_str(),
		     is_live_allocator(a) ? a->name.c_str() : "(not alive)");
		return;
	}
	owner->live_blocks--;
	owner->live_bytes -= it->second.size;
	owner->frees++;
	allocator_tracking.blocks.erase(it);
	allocator_tracking.freed.insert(memory);
	free(memory);
}

} // namespace

engine::EngineAllocatorApi tracking_allocator_api = {make_allocator, destroy_allocator, allocate, deallocate};

void close_allocator_tracking() {
	for (auto &a : allocator_tracking.allocators) {
		if (a->alive)
			fail("allocator \"%s\" never destroyed (%llu live blocks)", a->name.c_str(),
			     (unsigned long long)a->live_blocks);
		release_blocks_of(a.get());
	}
}

} // namespace plugin_host
