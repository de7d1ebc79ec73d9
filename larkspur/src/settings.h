// Deployment values compiled into the library (CMake cache variables of the
// build); the library reads no file or environment variable.
#pragma once

namespace larkspur {
namespace settings {

/// Base URLs indexed by environment (ENV_PROD, ENV_STAGE, ENV_DEV).
extern const char *const AUTH_URLS[3];
extern const char *const DATA_URLS[3];
extern const char *const ITEM_URLS[3];
/// Three "sha256//" pins joined by ";".
extern const char *const PINNED_KEYS;
/// Endpoint discovery: the SRV record of the service and the host used when
/// the look-up gives nothing (port 443).
extern const char *const SRV_RECORD_NAME;
extern const char *const FALLBACK_HOST;
/// Seconds a transfer may go on receiving less than a byte a second before it
/// ends as a failed one: a server that takes a request and stays silent must
/// not hold its caller for ever.
extern const long STALL_LIMIT_SECONDS;

} // namespace settings
} // namespace larkspur
