// Endpoint discovery of the plug-in's hub on a thread of its own, beside the
// game thread, against a real DNS server (dnsmasq on loopback). Discovery
// takes its endpoints through the library's allocator adapter, the game
// thread goes on with the plug-in's allocator and the library's; every engine
// allocator of the test engine is one tracker, so the two threads meet there
// whichever allocator each uses. ThreadSanitizer runs this test in CI.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "larkspur/src/hub_impl.h"
#include "larkspur/src/settings.h"
#include "larkspur/tests/support/dnsmasq_server.h"
#include "larkspur_plugin/tests/plugin_fixture.h"
#include "platform/dns/dns.h"

namespace {

using larkspur_test::DnsmasqServer;
namespace lp = larkspur_plugin;

void *discovery_thread(void *hub) {
	static_cast<larkspur::impl::Hub *>(hub)->discover_endpoints();
	return nullptr; // not reached: discovery ends its thread
}

struct DiscoveryBesideTheGame : plugin_test::BackendTest {
	DnsmasqServer server;
	void TearDown() override {
		dns::set_server_for_tests(nullptr, 0);
		BackendTest::TearDown();
	}
};

TEST_F(DiscoveryBesideTheGame, BothThreadsAllocateThroughTheEngine) {
	const std::string name = larkspur::settings::SRV_RECORD_NAME;
	const std::string zone = name.substr(name.find('.', name.find('.') + 1) + 1);
	const unsigned answers = 24, runs = 8;
	std::vector<std::string> targets;
	std::vector<DnsmasqServer::Srv> records;
	for (unsigned i = 0; i < answers; ++i)
		targets.push_back("a-host-name-too-long-to-be-kept-inline-" + std::to_string(i) + "." + zone);
	for (unsigned i = 0; i < answers; ++i)
		records.push_back({targets[i].c_str(), 3000 + i, 1, 0});
	std::string error;
	ASSERT_TRUE(server.start(zone, DnsmasqServer::srv_in_answer_order(name, records), &error)) << error;
	ASSERT_TRUE(dns::set_server_for_tests("127.0.0.1", server.port));
	larkspur::impl::Hub &hub = *backend->hub()->implementation();

	std::atomic<bool> done{false};
	std::atomic<unsigned> failed_runs{0};
	std::thread starter([&] {
		for (unsigned i = 0; i < runs; ++i) {
			pthread_t thread;
			if (pthread_create(&thread, nullptr, discovery_thread, &hub) != 0 || pthread_join(thread, nullptr) != 0)
				++failed_runs;
		}
		done.store(true);
	});
	do {
		// A frame: a plug-in object, library texts, the backend's update.
		void *object = lp::plugin_state().allocator.allocate(64, 8);
		EXPECT_NE(nullptr, object);
		{
			larkspur::vector<larkspur::string> texts;
			for (int i = 0; i < 16; ++i)
				texts.emplace_back("a game-thread text longer than the inline buffer");
		}
		backend->update();
		lp::plugin_state().allocator.deallocate(object);
	} while (!done.load());
	starter.join();

	EXPECT_EQ(0u, failed_runs.load());
	std::vector<unsigned> per_port(answers, 0);
	for (const larkspur::Endpoint &e : hub.endpoints)
		if (e.port >= 3000 && e.port < 3000 + answers && e.host == targets[e.port - 3000].c_str())
			++per_port[e.port - 3000];
	EXPECT_EQ(std::vector<unsigned>(answers, runs), per_port);
	EXPECT_EQ(size_t(answers) * runs, hub.endpoints.size());
}

} // namespace
