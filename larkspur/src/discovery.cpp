// Endpoint discovery, the hub's discover_endpoints: the SRV look-up of the
// backend service through the DNS stand-in (platform/dns), run as the body of
// a thread of its own while the hub's owner goes on calling the hub on the
// thread that drives the library. Only the hub's endpoint list, its two flags
// and the warning queue below are touched from the discovery thread; the
// library's logger never is.
#include "larkspur/src/discovery.h"

#include "larkspur/src/hub_impl.h"
#include "larkspur/src/log.h"
#include "larkspur/src/settings.h"
#include "platform/dns/dns.h"

#include <atomic>
#include <mutex>
#include <new>

namespace larkspur {
namespace impl {

namespace {

constexpr uint16_t FALLBACK_PORT = 443;

// Statuses of failed runs, waiting for the thread that drives the library.
// Fixed room and no allocation: runs beyond it before the next update are
// not reported (their fallback endpoint is still added).
struct WarningQueue {
	enum { CAPACITY = 16 };
	std::mutex mutex;
	int statuses[CAPACITY] = {};
	unsigned count = 0;
	std::atomic<unsigned> waiting{0}; // mirrors count, read without the lock
};

WarningQueue g_warnings;

void queue_warning(int status) {
	std::lock_guard<std::mutex> lock(g_warnings.mutex);
	if (g_warnings.count < WarningQueue::CAPACITY)
		g_warnings.statuses[g_warnings.count++] = status;
	g_warnings.waiting.store(g_warnings.count);
}

// False when the allocator has no block for the endpoint.
bool append(vector<Endpoint> &endpoints, const char *host, uint16_t port, uint16_t priority) {
	try {
		endpoints.emplace_back(host, port, priority);
		return true;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

// The whole run; everything it holds is released when it returns. The flags
// are written with sequentially consistent exchanges (full barriers).
void discover(vector<Endpoint> &endpoints, std::atomic<uint8_t> &records_found, std::atomic<uint16_t> &lookup_done) {
	records_found.exchange(0);
	dns::Record *records = nullptr;
	const int status = dns::query(settings::SRV_RECORD_NAME, dns::TYPE_SRV, dns::QUERY_BYPASS_CACHE, &records);
	if (status != dns::STATUS_OK) {
		queue_warning(status);
		if (append(endpoints, settings::FALLBACK_HOST, FALLBACK_PORT, 0))
			records_found.exchange(1);
	} else {
		// Answer order, duplicates kept; the walk ends at the first record
		// that is not an SRV record.
		for (const dns::Record *r = records; r && r->type == dns::TYPE_SRV; r = r->next) {
			if (!append(endpoints, r->target, r->port, r->priority))
				break;
			records_found.exchange(1);
		}
	}
	lookup_done.exchange(1);
	dns::free_records(records);
}

} // namespace

// Nothing of this frame needs destroying when the thread ends: the run's own
// blocks went back in discover.
void Hub::discover_endpoints() {
	discover(endpoints, records_found, lookup_done);
	dns::end_thread(0);
}

void log_discovery_warnings() {
	if (g_warnings.waiting.load() == 0)
		return;
	int statuses[WarningQueue::CAPACITY];
	unsigned count;
	{
		std::lock_guard<std::mutex> lock(g_warnings.mutex);
		count = g_warnings.count;
		for (unsigned i = 0; i < count; ++i)
			statuses[i] = g_warnings.statuses[i];
		g_warnings.count = 0;
		g_warnings.waiting.store(0);
	}
	for (unsigned i = 0; i < count; ++i)
		LK_LOG_WARNING("Error %d while performing DNS lookup, using DNS RR record instead", statuses[i]);
}

} // namespace impl
} // namespace larkspur
