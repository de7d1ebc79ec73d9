// Shared by the client library's benchmarks: a plain C-heap allocator, so the
// figures show the library and not a tracking list. malloc's blocks are
// aligned for any object, as the library requires whatever alignment it asks.
#pragma once

#include "larkspur/larkspur.h"

#include <cstdlib>

namespace larkspur_bench {

class MallocAllocator : public larkspur::Allocator {
  public:
	void *allocate(size_t size, size_t) override { return malloc(size ? size : 1); }
	void deallocate(void *p) override { free(p); }
	size_t allocated_size(void *) override { return 0; }
};

} // namespace larkspur_bench
