// Endpoint discovery inside the library: the run that the hub's
// discover_endpoints performs on a thread of its own, and the hand-off of its
// warning to the thread that drives the library.
#pragma once

#include "larkspur/endpoint.h"

#include <cstdint>

namespace larkspur {
namespace impl {

/// Queries the SRV records of the deployment's SRV name and appends one
/// endpoint per leading SRV answer to `endpoints` (the deployment's fallback
/// host on 443 when the query fails), then ends the calling thread with exit
/// code 0. The flags are written only with atomic exchanges: `records_found`
/// 0 at the start and 1 once an endpoint was added, `lookup_done` 1 at the
/// end. Nothing else may touch `endpoints` while it runs. A failed query's
/// warning is not logged here but queued for log_discovery_warnings. Every
/// block the DNS layer handed out is released before the thread ends; an
/// endpoint that cannot be allocated ends the appending, not the run.
[[noreturn]] void run_endpoint_discovery(vector<Endpoint> &endpoints, uint8_t &records_found, uint16_t &lookup_done);

/// Logs the warnings of discovery runs that failed since the last call
/// ("Error %d while performing DNS lookup, using DNS RR record instead"),
/// through the library's logger. The logger formats into a buffer that only
/// the thread that drives the library may use, so this is called on that
/// thread: by the hub's update. Cheap when nothing is queued.
void log_discovery_warnings();

} // namespace impl
} // namespace larkspur
