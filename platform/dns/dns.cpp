// The DNS stand-in over glibc's resolver: res_nquery on a resolver state made
// and closed by each call, the answer walked with ns_initparse/ns_parserr and
// names expanded with dn_expand. An answer list is one malloc block (records
// first, then their texts), so releasing it is one free whatever it holds.
#include "platform/dns/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <resolv.h>

#include <atomic>
#include <stdlib.h>
#include <string.h>

namespace dns {

namespace {

// Test server as (1 << 48) | address << 16 | port, 0 for the system's.
std::atomic<uint64_t> g_test_server{0};

int status_of_h_errno(int h) {
	switch (h) {
	case HOST_NOT_FOUND:
		return STATUS_NAME_NOT_FOUND;
	case TRY_AGAIN:
		return STATUS_TRY_AGAIN;
	case NO_DATA:
		return STATUS_NO_DATA;
	case NETDB_INTERNAL:
		return STATUS_INTERNAL;
	default: // NO_RECOVERY, and a failure that left no reason
		return STATUS_NO_RECOVERY;
	}
}

// The SRV record's fields; false when its data is cut short or its target
// runs past it.
bool read_srv(const ns_msg &msg, const ns_rr &rr, char *target, size_t target_size, uint16_t *priority,
              uint16_t *weight, uint16_t *port) {
	const unsigned char *data = ns_rr_rdata(rr);
	const int length = ns_rr_rdlen(rr);
	if (length < 7)
		return false;
	int used = dn_expand(ns_msg_base(msg), ns_msg_end(msg), data + 6, target, static_cast<int>(target_size));
	if (used < 0 || 6 + used > length)
		return false;
	*priority = static_cast<uint16_t>(ns_get16(data));
	*weight = static_cast<uint16_t>(ns_get16(data + 2));
	*port = static_cast<uint16_t>(ns_get16(data + 4));
	return true;
}

// Builds the record list of a parsed answer in two passes over its answer
// section: the first sizes the block, the second fills it.
int build_records(ns_msg &msg, Record **records) {
	const int count = ns_msg_count(msg, ns_s_an);
	if (count <= 0)
		return STATUS_NO_DATA;
	char target[NS_MAXDNAME];
	size_t text_bytes = 0;
	for (int i = 0; i < count; ++i) {
		ns_rr rr;
		if (ns_parserr(&msg, ns_s_an, i, &rr) != 0)
			return STATUS_NO_RECOVERY;
		text_bytes += strlen(ns_rr_name(rr)) + 1;
		uint16_t priority, weight, port;
		target[0] = '\0';
		if (ns_rr_type(rr) == ns_t_srv && !read_srv(msg, rr, target, sizeof target, &priority, &weight, &port))
			return STATUS_NO_RECOVERY;
		text_bytes += strlen(target) + 1;
	}
	const size_t record_bytes = sizeof(Record) * static_cast<size_t>(count);
	char *block = static_cast<char *>(malloc(record_bytes + text_bytes));
	if (!block)
		return STATUS_INTERNAL;
	Record *list = reinterpret_cast<Record *>(block);
	char *text = block + record_bytes;
	for (int i = 0; i < count; ++i) {
		ns_rr rr;
		ns_parserr(&msg, ns_s_an, i, &rr); // parsed above
		Record &r = list[i];
		r = Record{};
		r.next = i + 1 < count ? &list[i + 1] : nullptr;
		r.type = ns_rr_type(rr);
		target[0] = '\0';
		if (r.type == ns_t_srv)
			read_srv(msg, rr, target, sizeof target, &r.priority, &r.weight, &r.port);
		size_t n = strlen(ns_rr_name(rr)) + 1;
		memcpy(text, ns_rr_name(rr), n);
		r.name = text;
		text += n;
		n = strlen(target) + 1;
		memcpy(text, target, n);
		r.target = text;
		text += n;
	}
	*records = list;
	return STATUS_OK;
}

// Runs the query on a state that is already set up.
int query_with(res_state state, const char *name, uint16_t type, Record **records) {
	unsigned char *answer = static_cast<unsigned char *>(malloc(NS_MAXMSG));
	if (!answer)
		return STATUS_INTERNAL;
	int status;
	int length = res_nquery(state, name, ns_c_in, type, answer, NS_MAXMSG);
	ns_msg msg;
	if (length < 0)
		status = status_of_h_errno(state->res_h_errno);
	else if (ns_initparse(answer, length < NS_MAXMSG ? length : NS_MAXMSG, &msg) != 0)
		status = STATUS_NO_RECOVERY;
	else
		status = build_records(msg, records);
	free(answer);
	return status;
}

} // namespace

int query(const char *name, uint16_t type, uint32_t /*options: the stub resolver has no cache*/, Record **records) {
	if (!records)
		return STATUS_INTERNAL;
	*records = nullptr;
	if (!name)
		return STATUS_INTERNAL;
	struct __res_state state;
	memset(&state, 0, sizeof state);
	if (res_ninit(&state) != 0)
		return STATUS_INTERNAL; // nothing attached to the state that would need closing
	if (uint64_t server = g_test_server.load()) {
		// Every configured slot is pointed at the test server rather than the
		// count cut to one: res_nclose releases the slots up to the count.
		for (int i = 0; i < state.nscount; ++i) {
			sockaddr_in &slot = state.nsaddr_list[i];
			memset(&slot, 0, sizeof slot);
			slot.sin_family = AF_INET;
			slot.sin_addr.s_addr = htonl(static_cast<uint32_t>(server >> 16));
			slot.sin_port = htons(static_cast<uint16_t>(server));
		}
	}
	int status = query_with(&state, name, type, records);
	res_nclose(&state);
	return status;
}

void free_records(Record *records) { free(records); }

void end_thread(unsigned exit_code) { pthread_exit(reinterpret_cast<void *>(static_cast<uintptr_t>(exit_code))); }

bool set_server_for_tests(const char *ipv4_address, uint16_t port) {
	if (!ipv4_address) {
		g_test_server.store(0);
		return true;
	}
	in_addr address;
	if (inet_pton(AF_INET, ipv4_address, &address) != 1)
		return false;
	g_test_server.store(uint64_t(1) << 48 | uint64_t(ntohl(address.s_addr)) << 16 | port);
	return true;
}

} // namespace dns
