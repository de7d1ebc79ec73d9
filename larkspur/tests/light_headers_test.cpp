// The public headers stay light: the containers header stands on its own, and
// the transport's header does not bring libcurl into its includers (its
// request record is opaque). A compile-time check, so a regression fails the
// build of this test binary.
#include "larkspur/containers.h"

#include "larkspur/rest_transport_curl.h"

#ifdef CURLINC_CURL_H
#error "larkspur/rest_transport_curl.h must not include libcurl's header"
#endif

namespace {

// The containers header alone is enough to name every library container.
[[maybe_unused]] larkspur::map<larkspur::string, larkspur::vector<larkspur::string>> *g_containers = nullptr;
[[maybe_unused]] larkspur::stringstream *g_stream = nullptr;
[[maybe_unused]] larkspur::RestRequest *g_request = nullptr;

} // namespace
