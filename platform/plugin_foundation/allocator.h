// The allocator interface the engine SDK containers take, and an adapter that
// forwards it to one named engine allocator.
#pragma once

#include <stddef.h>

#include "platform/engine/plugin_api.h"

namespace plugin_foundation {

/// Slot order: destructor, allocate, deallocate. allocate returns null when
/// no memory is left; deallocate takes only what allocate of the same
/// allocator returned (null is ignored).
class Allocator {
  public:
	virtual ~Allocator() {}
	virtual void *allocate(size_t size, size_t alignment = 4) = 0;
	virtual void deallocate(void *memory) = 0;
};

/// Forwards to one engine allocator handle. Copies share the handle; the
/// adapter never destroys it.
class ApiAllocator : public Allocator {
  public:
	ApiAllocator() : _handle(nullptr), _api(nullptr) {}
	ApiAllocator(engine::EngineAllocatorApi *api, engine::AllocatorObject *handle) : _handle(handle), _api(api) {}
	void *allocate(size_t size, size_t alignment = 4) override { return _api->allocate(_handle, size, alignment); }
	void deallocate(void *memory) override {
		if (memory)
			_api->deallocate(_handle, memory);
	}
	engine::AllocatorObject *handle() const { return _handle; }

  private:
	engine::AllocatorObject *_handle;
	engine::EngineAllocatorApi *_api;
};

} // namespace plugin_foundation
