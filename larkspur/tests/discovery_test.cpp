// Endpoint discovery of a real hub against a real DNS server (dnsmasq on
// loopback), each run on a thread the test starts and that discovery ends
// itself. The library's logger here formats into one shared buffer, as the
// plug-in's log sink does, and counts every call made from another thread
// than the one that drives the library: discovery's warning must reach it
// only from there, through the hub's update.
#include "larkspur/hub.h"
#include "larkspur/src/hub_impl.h"
#include "larkspur/src/log.h"
#include "larkspur/src/settings.h"
#include "larkspur/tests/support/discovery_runs.h"
#include "larkspur/tests/support/dnsmasq_server.h"
#include "larkspur/tests/support/tracking_allocator.h"
#include "platform/dns/dns.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using larkspur_test::DnsmasqServer;
using larkspur_test::run_discovery;
using larkspur_test::TrackingAllocator;

namespace {

const char *const WARNING_PREFIX = "Error ";

// The logger of the library: one formatting buffer for every level, owned by
// the thread that created the logger.
class GameThreadLogger : public larkspur::Logger {
  public:
	std::atomic<int> foreign_calls{0};
	std::atomic<int> overlapping_calls{0};
	std::atomic<int> discovery_warnings{0};
	std::vector<std::string> warnings; // read after the threads are joined

	void error(const char *format, ...) override {
		va_list args;
		va_start(args, format);
		add(nullptr, format, args);
		va_end(args);
	}
	void warning(const char *format, ...) override {
		va_list args;
		va_start(args, format);
		add(&warnings, format, args);
		va_end(args);
	}
	void info(const char *format, ...) override {
		va_list args;
		va_start(args, format);
		add(nullptr, format, args);
		va_end(args);
	}

  private:
	void add(std::vector<std::string> *lines, const char *format, va_list args) {
		if (!pthread_equal(pthread_self(), m_owner)) {
			++foreign_calls; // the buffer is not this thread's to write
			return;
		}
		if (m_busy.exchange(true))
			++overlapping_calls;
		vsnprintf(m_buffer, sizeof m_buffer, format, args);
		if (lines && strncmp(m_buffer, WARNING_PREFIX, strlen(WARNING_PREFIX)) == 0) {
			lines->push_back(m_buffer);
			++discovery_warnings;
		}
		m_busy.store(false);
	}

	pthread_t m_owner = pthread_self();
	std::atomic<bool> m_busy{false};
	char m_buffer[8192];
};

struct Expected {
	std::string host;
	uint16_t port;
	uint16_t priority;
};

std::vector<Expected> endpoints_of(const larkspur::impl::Hub &hub) {
	std::vector<Expected> out;
	for (const larkspur::Endpoint &e : hub.endpoints) {
		EXPECT_EQ(0, e.weight) << e.host.c_str();
		out.push_back({e.host.c_str(), e.port, e.priority});
	}
	return out;
}

bool operator==(const Expected &a, const Expected &b) {
	return a.host == b.host && a.port == b.port && a.priority == b.priority;
}

void PrintTo(const Expected &e, std::ostream *os) { *os << e.host << ":" << e.port << " priority " << e.priority; }

std::string warning_for(int status) {
	return "Error " + std::to_string(status) + " while performing DNS lookup, using DNS RR record instead";
}

class DiscoveryTest : public ::testing::Test {
  protected:
	const std::string name = larkspur::settings::SRV_RECORD_NAME;
	// The domain of "_service._tcp.domain", which the server holds.
	const std::string zone = name.substr(name.find('.', name.find('.') + 1) + 1);
	const std::string fallback = larkspur::settings::FALLBACK_HOST;
	const std::string a_host = "a." + zone;
	const std::string b_host = "b." + zone;

	TrackingAllocator allocator;
	GameThreadLogger logger;
	DnsmasqServer server;

	larkspur::Hub *hub = nullptr;

	// A new hub (and with it a new set-up of the library) in place of the last.
	larkspur::impl::Hub &fresh_hub() {
		larkspur::Hub::destroy(hub);
		hub = larkspur::Hub::create(larkspur::ENV_DEV, &allocator, &logger);
		if (!hub)
			throw std::runtime_error("no hub");
		return *hub->implementation();
	}

	void TearDown() override {
		dns::set_server_for_tests(nullptr, 0);
		larkspur::Hub::destroy(hub);
		EXPECT_TRUE(allocator.clean()) << allocator.live_blocks << " blocks left";
		EXPECT_EQ(0, logger.foreign_calls.load());
		EXPECT_EQ(0, logger.overlapping_calls.load());
	}

	void serve(const std::vector<std::string> &options) {
		std::string error;
		ASSERT_TRUE(server.start(zone, options, &error)) << error;
		ASSERT_TRUE(dns::set_server_for_tests("127.0.0.1", server.port));
	}

	std::vector<std::string> two_srv_answers() {
		// Not in priority order, and one weight that must not be kept.
		return DnsmasqServer::srv_in_answer_order(name, {{a_host.c_str(), 8443, 10, 0}, {b_host.c_str(), 443, 5, 60}});
	}
	std::vector<std::string> cname_first() {
		const std::string real = "_real._tcp." + zone;
		std::vector<std::string> options = DnsmasqServer::srv_in_answer_order(real, {{a_host.c_str(), 444, 1, 0}});
		options.push_back("--cname=" + name + "," + real);
		return options;
	}
};

TEST_F(DiscoveryTest, OneRunPerAnswer) {
	struct Case {
		const char *what;
		std::vector<std::string> options;
		std::vector<Expected> endpoints;
		uint8_t records_found;
		int warning_status; // 0: no warning
	};
	const Case cases[] = {
	    {"two SRV answers, kept in answer order", two_srv_answers(), {{a_host, 8443, 10}, {b_host, 443, 5}}, 1, 0},
	    {"no such name: the fallback host", {}, {{fallback, 443, 0}}, 1, dns::STATUS_NAME_NOT_FOUND},
	    {"the name holds no SRV record: the fallback host",
	     {"--txt-record=" + name + ",other"},
	     {{fallback, 443, 0}},
	     1,
	     dns::STATUS_NO_DATA},
	    {"a CNAME answered first: nothing", cname_first(), {}, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		serve(c.options);
		larkspur::impl::Hub &h = fresh_hub();
		h.records_found = 7; // discovery starts by clearing it
		EXPECT_EQ(0u, run_discovery(h)) << "exit code";
		hub->update();
		EXPECT_EQ(c.endpoints, endpoints_of(h));
		EXPECT_EQ(c.records_found, h.records_found.load());
		EXPECT_EQ(1, h.lookup_done.load());
		if (c.warning_status != 0)
			EXPECT_EQ(std::vector<std::string>{warning_for(c.warning_status)}, logger.warnings);
		else
			EXPECT_TRUE(logger.warnings.empty()) << logger.warnings.front();
		logger.warnings.clear();
	}
}

// Discovery appends through the library's allocator on its own thread while
// the thread that drives the library goes on taking and giving back blocks
// of that same allocator: every run keeps all its answers and every block
// comes back whole. (An allocator that does not lock for this tears its
// block list; ThreadSanitizer, which runs this test in CI, reports it at the
// first pair of calls.)
TEST_F(DiscoveryTest, RunsBesideAGameThreadThatAllocates) {
	const unsigned runs = 8;
	const larkspur_test::LongSrvAnswers answers(zone, 24, 2000);
	serve(answers.dnsmasq_options(name));
	larkspur::impl::Hub &h = fresh_hub();
	EXPECT_EQ(0u, larkspur_test::discover_beside(h, runs, [&] {
		          larkspur_test::allocate_library_texts();
		          hub->update();
	          }));
	EXPECT_EQ(std::vector<unsigned>(answers.targets.size(), runs), answers.times_found(h.endpoints));
	EXPECT_EQ(answers.targets.size() * runs, h.endpoints.size());
	EXPECT_EQ(0u, allocator.bad_frees);
}

// More answers than a plain UDP reply holds: the resolver goes on over TCP
// and every answer is kept. (Their order is the two-answer case's business:
// dnsmasq turns a name's records round after each query, the truncated UDP
// one included.)
TEST_F(DiscoveryTest, AnswersBeyondOneUdpReplyAreAllKept) {
	std::vector<std::string> targets;
	std::vector<DnsmasqServer::Srv> records;
	std::vector<Expected> expected;
	for (unsigned i = 0; i < 40; ++i)
		targets.push_back("host-" + std::to_string(i) + "." + zone);
	for (unsigned i = 0; i < 40; ++i) {
		records.push_back({targets[i].c_str(), 1000 + i, 40 - i, i});
		expected.push_back({targets[i], static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(40 - i)});
	}
	serve(DnsmasqServer::srv_in_answer_order(name, records));
	larkspur::impl::Hub &h = fresh_hub();
	EXPECT_EQ(0u, run_discovery(h));
	std::vector<Expected> found = endpoints_of(h);
	std::sort(found.begin(), found.end(), [](const Expected &a, const Expected &b) { return a.port < b.port; });
	EXPECT_EQ(expected, found);
	EXPECT_EQ(1, h.records_found.load());
}

// An allocator with nothing left ends the appending; the run still ends
// normally (no exception leaves the thread) and gives the answers back.
TEST_F(DiscoveryTest, NoMemoryForEndpointsEndsTheRunCleanly) {
	serve(two_srv_answers());
	larkspur::impl::Hub &h = fresh_hub();
	allocator.refuse_after = allocator.allocations;
	EXPECT_EQ(0u, run_discovery(h));
	allocator.refuse_after = static_cast<size_t>(-1);
	EXPECT_TRUE(h.endpoints.empty());
	EXPECT_EQ(0, h.records_found.load());
	EXPECT_EQ(1, h.lookup_done.load());
}

TEST_F(DiscoveryTest, LaterRunsAppendBehindEarlierOnes) {
	larkspur::impl::Hub &h = fresh_hub();
	serve(two_srv_answers());
	EXPECT_EQ(0u, run_discovery(h));
	serve({}); // now the name does not exist
	EXPECT_EQ(0u, run_discovery(h));
	const std::vector<Expected> both = {{a_host, 8443, 10}, {b_host, 443, 5}, {fallback, 443, 0}};
	EXPECT_EQ(both, endpoints_of(h));
	EXPECT_EQ(1, h.records_found.load());

	serve(cname_first()); // a run that adds nothing clears records-found only
	EXPECT_EQ(0u, run_discovery(h));
	EXPECT_EQ(both, endpoints_of(h));
	EXPECT_EQ(0, h.records_found.load());
	EXPECT_EQ(1, h.lookup_done.load());
	hub->update();
	EXPECT_EQ(std::vector<std::string>{warning_for(1)}, logger.warnings);
}

// The warning is queued until the thread that drives the library asks for it,
// so it never meets that thread's own lines in the logger's buffer: runs on
// other threads fail one after another while this thread logs without pause.
TEST_F(DiscoveryTest, WarningsReachTheLoggerOnlyOnTheThreadThatDrivesTheLibrary) {
	serve({});
	const int runs = 60;
	larkspur::impl::Hub &h = fresh_hub();
	std::atomic<bool> done{false};
	std::atomic<int> failures{0};
	std::thread starter([&] {
		for (int i = 0; i < runs; ++i) {
			if (run_discovery(h) != 0)
				++failures;
			// Paced by the drain, so the queue never fills and every
			// warning is counted; a warning that never comes ends the runs.
			auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
			while (logger.discovery_warnings.load() <= i && std::chrono::steady_clock::now() < deadline)
				std::this_thread::yield();
			if (logger.discovery_warnings.load() <= i)
				break;
		}
		done.store(true);
	});
	long game_lines = 0;
	while (!done.load()) {
		LK_LOG_WARNING("game line %ld", game_lines);
		LK_LOG_ERROR("game error %ld", game_lines++);
		hub->update();
	}
	starter.join();
	hub->update();
	EXPECT_EQ(0, failures.load());
	EXPECT_GT(game_lines, runs);
	EXPECT_EQ(runs, logger.discovery_warnings.load());
	EXPECT_EQ(static_cast<size_t>(runs), h.endpoints.size());
	for (const std::string &w : logger.warnings)
		EXPECT_EQ(warning_for(1), w);
}

} // namespace
