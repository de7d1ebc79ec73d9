// Our stand-in for the platform's DNS service and thread exit, as endpoint
// discovery uses them: one query that hands back a list of answer records,
// one call that releases that list, and the end of the calling thread.
// Built on glibc's stub resolver with a resolver state of each call's own, so
// queries on several threads never share anything. It includes nothing of
// the system outside platform/.
#pragma once

#include <stdint.h>

namespace dns {

/// Record types the callers look at; every other type comes back with its
/// number and no data.
enum RecordType : uint16_t {
	TYPE_A = 1,
	TYPE_CNAME = 5,
	TYPE_AAAA = 28,
	TYPE_SRV = 33,
};

/// Query options. The stub resolver keeps no cache, so bypassing it is what
/// every query does; the option is accepted so callers can say what they need.
enum QueryOption : uint32_t {
	QUERY_STANDARD = 0,
	QUERY_BYPASS_CACHE = 8,
};

/// Query statuses. Non-zero values follow the resolver's h_errno numbers.
enum Status : int {
	STATUS_OK = 0,
	STATUS_INTERNAL = -1,      // no resolver state, out of memory, or no name given
	STATUS_NAME_NOT_FOUND = 1, // the name does not exist (NXDOMAIN)
	STATUS_TRY_AGAIN = 2,      // no answer from any server, or each failed or refused (SERVFAIL, REFUSED)
	STATUS_NO_RECOVERY = 3,    // a query the server calls malformed, or an answer that does not parse
	STATUS_NO_DATA = 4,        // the name exists but has no record of that type
};

/// One record of the answer section, in the order the server sent them.
/// `target`, `port`, `priority` and `weight` are filled for TYPE_SRV only
/// (`target` empty otherwise). Texts live in the list's own block.
struct Record {
	Record *next;
	const char *name;
	uint16_t type;
	const char *target;
	uint16_t port;
	uint16_t priority;
	uint16_t weight;
};

/// Queries the records of `type` for `name` (class IN). Returns STATUS_OK with
/// `*records` set to the answer list, which the caller owns and gives back
/// through free_records; any other status leaves `*records` null. Safe to
/// call from several threads at once.
int query(const char *name, uint16_t type, uint32_t options, Record **records);

/// Releases a list from query; null does nothing.
void free_records(Record *records);

/// Ends the calling thread with the exit code (what pthread_join sees as the
/// thread's value). Callers release what they hold first: the frames above
/// are unwound, so none of them may be noexcept or swallow the unwind.
[[noreturn]] void end_thread(unsigned exit_code);

/// For tests only: send every later query to this IPv4 address and UDP/TCP
/// port instead of the system's configured servers; null goes back to the
/// system's. False (and no change) when the address is not dotted IPv4.
bool set_server_for_tests(const char *ipv4_address, uint16_t port);

} // namespace dns
