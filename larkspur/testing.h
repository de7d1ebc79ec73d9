// Test-only hooks into the library state, so a test can stand its own parts in
// for the real ones. Nothing in the library or the plug-ins calls them; a
// program that ships must not either.
#pragma once

namespace larkspur {

class IRestTransport;

namespace testing {

/// Test only. From now on get_transport() answers transport in place of the
/// library's own (null goes back to the library's own), so every request of the
/// hub and the managers reaches it. The library never frees it: the test keeps
/// it alive while installed. shutdown() calls its shutdown() and uninstalls it.
/// Returns the transport installed before, null when there was none.
IRestTransport *install_transport(IRestTransport *transport);

/// Test only. Requests of the curl transport started from now on fail once
/// they have received less than a byte a second for seconds (at least 1; the
/// build's setting until a test changes it), so a test need not wait out the
/// deployed limit. Returns the limit in force before.
long set_stall_limit(long seconds);

} // namespace testing
} // namespace larkspur
