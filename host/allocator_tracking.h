// allocator_tracking: engine API 4 as plugin_host gives it, over the tracking
// allocator of platform/engine. Every misuse it finds (a leak, a double free,
// a free through the wrong allocator, a foreign block, a bad alignment) fails
// the run. The Host table reads the counters back for scripts.
#pragma once

#include "platform/engine/plugin_api.h"
#include "platform/engine/tracking_allocator.h"

namespace plugin_host {

/// The run's one tracker, behind tracking_allocator_api; every misuse it
/// reports is a failure of the run.
extern tracking_allocator::Tracker allocator_tracking;

/// Engine API 4 over allocator_tracking; lives for the whole run. Misuse is a
/// failure of the run and answers null or does nothing.
extern engine::EngineAllocatorApi tracking_allocator_api;

/// At the end of the run, once the plug-ins are unloaded: fails every
/// allocator never destroyed and frees every block still held.
void close_allocator_tracking();

} // namespace plugin_host
