// A strict allocator for the engine SDK tests: fails the test on a leak, a
// double free, a foreign pointer or a bad alignment, and can be told to run
// out of memory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "platform/plugin_foundation/allocator.h"

namespace pf_test {

// Fails the test on a leak, a double free, a foreign pointer or a misaligned
// block. With budget >= 0 only that many more allocations succeed.
class TrackingAllocator : public plugin_foundation::Allocator {
  public:
	~TrackingAllocator() override {
		EXPECT_TRUE(live.empty()) << live.size() << " blocks leaked";
		for (auto &b : live)
			free(b.first);
	}
	void *allocate(size_t size, size_t alignment) override {
		EXPECT_TRUE(alignment && (alignment & (alignment - 1)) == 0) << "alignment " << alignment;
		if (budget == 0) {
			++refused;
			return nullptr;
		}
		if (budget > 0)
			--budget;
		void *p = nullptr;
		if (posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size ? size : 1) != 0)
			return nullptr;
		memset(p, 0xa5, size); // stale-looking bytes, so a slot read before it is written shows
		live[p] = size;
		++allocations;
		return p;
	}
	void deallocate(void *p) override {
		if (!p)
			return;
		auto it = live.find(p);
		if (it == live.end()) {
			ADD_FAILURE() << "double free or foreign pointer " << p;
			return;
		}
		live.erase(it);
		free(p);
	}
	std::unordered_map<void *, size_t> live;
	int allocations = 0;
	int refused = 0;
	int budget = -1;
};

} // namespace pf_test
