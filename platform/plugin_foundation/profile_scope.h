// A scope of the engine's profiler (engine API 24) that lasts as long as a
// local object, so every scope a plug-in opens is closed on every path.
#pragma once

#include "platform/plugin_foundation/api_registry.h"

namespace plugin_foundation {

/// Opens the named scope when the registry holds a profiler API and closes it
/// at the end of the object's life through the same API; without a profiler
/// it does nothing. The name must outlive the scope.
struct ProfileScope {
	explicit ProfileScope(const char *name) : profiler(api_registry().profiler) {
		if (profiler)
			profiler->begin_scope(name);
	}
	~ProfileScope() {
		if (profiler)
			profiler->end_scope();
	}
	ProfileScope(const ProfileScope &) = delete;
	ProfileScope &operator=(const ProfileScope &) = delete;

	engine::EngineProfilerApi *profiler; // the one that opened the scope, or null
};

} // namespace plugin_foundation
