// BackendAllocator: the client library's memory, on an engine allocator of
// its own so the engine's statistics show the library apart from the
// plug-in's own objects.
#include "larkspur_plugin/backend.h"

namespace larkspur {

BackendAllocator::BackendAllocator(engine::EngineAllocatorApi *allocator_api)
    : api(allocator_api),
      handle(allocator_api ? allocator_api->make_allocator(larkspur_plugin::ALLOCATOR_NAME) : nullptr) {}

BackendAllocator::~BackendAllocator() {
	if (api && handle)
		api->destroy_allocator(handle);
	api = nullptr;
	handle = nullptr;
}

void *BackendAllocator::allocate(size_t size, size_t alignment) {
	return api && handle ? api->allocate(handle, size, alignment) : nullptr;
}

void BackendAllocator::deallocate(void *p) {
	if (p && api && handle)
		api->deallocate(handle, p);
}

size_t BackendAllocator::allocated_size(void *) { return 0; }

} // namespace larkspur
