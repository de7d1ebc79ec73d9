// The backend plug-in's process-wide record of the engine services it took at
// setup (Lua, allocator, logging, profiler APIs and the plug-in's own engine
// allocator "Larkspur Backend"), the verbose flag, the log helpers every
// other part of the plug-in writes its lines through, the profiler scope of
// the dev configuration and the helpers that make and dispose of the
// plug-in's objects on its allocator. One instance, unguarded: the engine
// calls the plug-in from one thread.
#pragma once

#include <stddef.h>

#include <new>
#include <utility>

#include "platform/engine/plugin_api.h"
#include "platform/plugin_foundation/allocator.h"

namespace larkspur_plugin {

/// The system names of log lines: the plug-in's own lines, and the client
/// library's lines and hub state changes.
extern const char *const LOG_SYSTEM_PLUGIN;  // "Larkspur Plugin"
extern const char *const LOG_SYSTEM_LIBRARY; // "Larkspur"
/// The name of both engine allocators, the plug-in's and the library's.
extern const char *const ALLOCATOR_NAME; // "Larkspur Backend"

/// The engine SDK allocator over one engine allocator handle. Copies share
/// the handle; it never destroys it. Without an API or handle (before setup,
/// after shutdown) allocate gives null and deallocate does nothing.
class PluginAllocator : public plugin_foundation::Allocator {
  public:
	PluginAllocator() : handle(nullptr), api(nullptr) {}
	PluginAllocator(engine::EngineAllocatorApi *allocator_api, engine::AllocatorObject *allocator_handle)
	    : handle(allocator_handle), api(allocator_api) {}
	/// The engine's block, or null when it has no memory.
	void *allocate(size_t size, size_t alignment = 4) override {
		return api && handle ? api->allocate(handle, size, alignment) : nullptr;
	}
	/// Null is ignored.
	void deallocate(void *memory) override {
		if (memory && api && handle)
			api->deallocate(handle, memory);
	}

	engine::AllocatorObject *handle;
	engine::EngineAllocatorApi *api;
};

struct PluginState {
	engine::EngineLuaApi *lua;                 // API 1, relied on
	bool verbose;                              // info lines go out; only Backend.set_log_level sets it
	engine::EngineLoggingApi *logging;         // API 6, may be null
	engine::EngineProfilerApi *profiler;       // API 24, may be null
	engine::EngineAllocatorApi *allocator_api; // API 4, relied on
	engine::AllocatorObject *allocator_handle; // "Larkspur Backend", made by init
	PluginAllocator allocator;                 // over the two fields above

	/// Takes the engine APIs, makes the allocator, turns verbose off and
	/// publishes the formatting and logging APIs for the SDK's assertion
	/// reports.
	void init(engine::GetEngineApiFunction get_engine_api);
	/// Destroys the allocator (blocks still live are the engine's to report),
	/// then clears the state. The published assertion APIs stay.
	void shutdown();
	/// Every field null, zero or false.
	void clear();

	/// The finished text on the system, sent only while verbose is on and the
	/// logging API is there.
	void log_info(const char *system, const char *text) const;
	/// The finished text, sent when the logging API is there.
	void log_warning(const char *system, const char *text) const;
	void log_error(const char *system, const char *text) const;
};

/// The one state, constructed empty on first use; its destructor calls
/// nothing of the engine.
PluginState &plugin_state();

/// A profiler scope for the lifetime of the object in the dev configuration
/// (LARKSPUR_PLUGIN_DEV); in publicdev it touches no API at all. A null
/// profiler makes it do nothing. The name must outlive the scope.
class ProfilerScope {
  public:
#if LARKSPUR_PLUGIN_DEV
	ProfilerScope(engine::EngineProfilerApi *profiler, const char *name) : m_profiler(profiler) {
		if (m_profiler)
			m_profiler->begin_scope(name);
	}
	~ProfilerScope() {
		if (m_profiler)
			m_profiler->end_scope();
	}
#else
	ProfilerScope(engine::EngineProfilerApi *profiler, const char *) : m_profiler(profiler) {}
#endif
	ProfilerScope(const ProfilerScope &) = delete;
	ProfilerScope &operator=(const ProfilerScope &) = delete;

  private:
	engine::EngineProfilerApi *m_profiler;
};

/// A T constructed in memory of the plug-in allocator; null, with nothing
/// constructed, when the allocator has no memory.
template <class T, class... Args> T *make_plugin_object(Args &&...args) {
	void *memory = plugin_state().allocator.allocate(sizeof(T), alignof(T));
	return memory ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

/// Runs the destructor and gives the memory back to the plug-in allocator.
/// Null does nothing.
template <class T> void dispose_plugin_object(T *object) {
	if (!object)
		return;
	object->~T();
	plugin_state().allocator.deallocate(object);
}

} // namespace larkspur_plugin
