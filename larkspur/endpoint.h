// One backend endpoint as endpoint discovery finds it: the target of an SRV
// answer of the backend service, or the deployment's fallback host. The hub
// keeps the list that discovery fills; nothing else in the library reads it.
#pragma once

#include "larkspur/larkspur.h"

#include <cstdint>

namespace larkspur {

struct Endpoint {
	string host; // library allocator
	uint16_t port;
	uint16_t weight; // always 0: the answer's weight is not kept
	uint16_t priority;

	/// Copies the host text through the library allocator; throws
	/// std::bad_alloc when the allocator has no block.
	Endpoint(const char *host_name, uint16_t port_number, uint16_t priority_number)
	    : host(host_name), port(port_number), weight(0), priority(priority_number) {}
};

} // namespace larkspur
