// Endpoint discovery's side of the hub's update: discover_endpoints (a member
// of impl::Hub, in discovery.cpp) runs on a thread of its own and may not use
// the library's logger there, so its warning waits here for that update.
#pragma once

namespace larkspur {
namespace impl {

/// Logs the warnings of discovery runs that failed since the last call
/// ("Error %d while performing DNS lookup, using DNS RR record instead"),
/// through the library's logger. The logger formats into a buffer that only
/// the thread that drives the library may use, so this is called on that
/// thread: by the hub's update. Cheap when nothing is queued.
void log_discovery_warnings();

} // namespace impl
} // namespace larkspur
