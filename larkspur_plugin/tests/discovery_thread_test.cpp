// Endpoint discovery of the plug-in's hub on a thread of its own, beside the
// game thread, against a real DNS server (dnsmasq on loopback). Discovery
// takes its endpoints through the library's allocator adapter, the game
// thread goes on with the plug-in's allocator and the library's; every engine
// allocator of the test engine is one tracker, so the two threads meet there
// whichever allocator each uses. ThreadSanitizer runs this test in CI.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspur/src/settings.h"
#include "larkspur/tests/support/discovery_runs.h"
#include "larkspur_plugin/tests/plugin_fixture.h"
#include "platform/dns/dns.h"

namespace {

namespace lp = larkspur_plugin;

struct DiscoveryBesideTheGame : plugin_test::BackendTest {
	larkspur_test::DnsmasqServer server;
	void TearDown() override {
		dns::set_server_for_tests(nullptr, 0);
		BackendTest::TearDown();
	}
};

TEST_F(DiscoveryBesideTheGame, BothThreadsAllocateThroughTheEngine) {
	const std::string name = larkspur::settings::SRV_RECORD_NAME;
	const std::string zone = name.substr(name.find('.', name.find('.') + 1) + 1);
	const unsigned runs = 8;
	const larkspur_test::LongSrvAnswers answers(zone, 24, 3000);
	std::string error;
	ASSERT_TRUE(server.start(zone, answers.dnsmasq_options(name), &error)) << error;
	ASSERT_TRUE(dns::set_server_for_tests("127.0.0.1", server.port));
	larkspur::impl::Hub &hub = *backend->hub()->implementation();

	// Each frame: a plug-in block, library texts, the backend's update.
	EXPECT_EQ(0u, larkspur_test::discover_beside(hub, runs, [&] {
		          void *block = lp::plugin_state().allocator.allocate(64, 8);
		          EXPECT_NE(nullptr, block);
		          larkspur_test::allocate_library_texts();
		          backend->update();
		          lp::plugin_state().allocator.deallocate(block);
	          }));
	EXPECT_EQ(std::vector<unsigned>(answers.targets.size(), runs), answers.times_found(hub.endpoints));
	EXPECT_EQ(answers.targets.size() * runs, hub.endpoints.size());
}

} // namespace
