// Destroying the hub with requests in flight: a connect, a login, a load, a
// commit and both item scripts outstanding when Hub::destroy runs. No
// callback or listener may run afterwards (the objects they would reach are
// gone: the sanitizer build sees any late call), every block comes back, no
// late reply reaches the next hub, and a new hub then works normally against
// the backend stand-in.
#include "larkspur/data_manager.h"
#include "larkspur/game_manager.h"
#include "larkspur/hub.h"
#include "larkspur/src/hub_impl.h"
#include "larkspur/tests/support/manager_fixture.h"
#include "larkspur/tests/support/standin_player.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using larkspur_test::LineLogger;
using larkspur_test::TrackingAllocator;

// A loopback port that takes connections into its backlog and never
// answers: a request to it stays in flight for as long as the test likes.
class SilentListener {
  public:
	SilentListener() {
		m_socket = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(m_socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
		listen(m_socket, 16);
		socklen_t len = sizeof addr;
		getsockname(m_socket, reinterpret_cast<sockaddr *>(&addr), &len);
		m_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
	}
	~SilentListener() { close(m_socket); }
	const char *url() const { return m_url.c_str(); }

  private:
	int m_socket;
	std::string m_url;
};

// Counts every call it gets, from the hub and from the managers' callbacks.
struct Counter : larkspur::HubListener, larkspur::AuthenticationListener {
	int calls = 0;
	std::vector<std::string> seen;
	int32_t profile_id = 0;

	void on_state_changed(int new_state, int old_state, const char *, int) override {
		++calls;
		seen.push_back("state " + std::to_string(new_state) + "<-" + std::to_string(old_state));
	}
	void on_list_profiles(const larkspur::vector<larkspur::Profile> &profiles) override {
		++calls;
		if (!profiles.empty())
			profile_id = profiles.back().ProfileId;
		seen.push_back("list_profiles " + std::to_string(profiles.size()));
	}
	void on_user_info_needed() override {
		++calls;
		seen.push_back("user_info_needed");
	}
	void on_authenticated() override {
		++calls;
		seen.push_back("authenticated");
	}
	void on_authentication_failed(int code, const char *) override {
		++calls;
		seen.push_back("auth_failed " + std::to_string(code));
	}
	static void on_load(void *self, int32_t, const larkspur::vector<larkspur::Entity> *, int32_t code, const char *) {
		static_cast<Counter *>(self)->record("load", code);
	}
	static void on_commit(void *self, int32_t, int32_t code, const char *) {
		static_cast<Counter *>(self)->record("commit", code);
	}
	static void on_script(void *self, const larkspur::vector<larkspur::Entity> &,
	                      const larkspur::vector<larkspur::Attribute> &, const larkspur::vector<larkspur::Attribute> &,
	                      const larkspur::message::ParamMap &, int code, const char *) {
		static_cast<Counter *>(self)->record("script", code);
	}
	static void on_old(void *self, const larkspur::vector<larkspur::Entity> &, const larkspur::message::ParamMap &,
	                   int code, const char *) {
		static_cast<Counter *>(self)->record("old", code);
	}
	void record(const char *what, int code) {
		++calls;
		seen.push_back(std::string(what) + " " + std::to_string(code));
	}
};

class Teardown : public ::testing::Test {
  protected:
	httplib::Client control{"127.0.0.1", 18440};
	int title = 0;

	void SetUp() override {
		control.set_connection_timeout(2, 0);
		auto health = control.Get("/control/health");
		if (!health || health->status != 200)
			FAIL() << "the backend stand-in is not running on 127.0.0.1:18440";
		title = 1000000 + static_cast<int>(getpid() % 20000) * 4;
	}
	void TearDown() override {
		for (int t = title; t < title + 4; ++t)
			control.Delete(("/control/faults?title=" + std::to_string(t)).c_str());
	}
	void delay_everything(int for_title, const char *path) {
		std::string rule = std::string("{\"path\":\"") + path + "\",\"scope\":{\"title\":" + std::to_string(for_title) +
		                   "},\"action\":\"delay\",\"delay_ms\":2500}";
		auto res = control.Post("/control/faults", rule, "application/json");
		ASSERT_TRUE(res && res->status == 200);
	}

	static bool pump_until(larkspur::Hub *hub, const std::function<bool()> &done, int seconds = 10) {
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (!done()) {
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			hub->update();
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		return true;
	}
	/// The bytes of a Steam ticket the stand-in issues for a player it has not
	/// seen yet.
	static std::vector<unsigned char> fresh_steam_ticket() {
		const std::string hex = larkspur_test::standin_ticket(larkspur_test::standin_fresh_steam_id());
		std::vector<unsigned char> ticket;
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			ticket.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
		return ticket;
	}
	static larkspur::Hub *make_hub(TrackingAllocator &allocator, LineLogger &logger) {
		larkspur::Hub *hub = larkspur::Hub::create(larkspur::ENV_DEV, &allocator, &logger);
		if (hub) {
			hub->init_data_manager();
			hub->init_game_manager(nullptr);
		}
		return hub;
	}
	static int state(larkspur::Hub *hub) { return hub->implementation()->state; }

	/// Starts the loads, the commit and both scripts; the requests go out on
	/// the next update.
	static void start_data_requests(larkspur::Hub *hub, Counter &counter) {
		hub->data_manager()->load_entities(&counter, Counter::on_load, 0);
		larkspur::Entity lantern;
		lantern.Type = "item";
		lantern.Name = "lantern";
		ASSERT_EQ(larkspur::RES_OK, hub->data_manager()->add_entity(lantern, 0));
		int32_t transaction = 0;
		ASSERT_EQ(larkspur::RES_OK, hub->data_manager()->commit(&counter, Counter::on_commit, &transaction));
		hub->game_manager()->item_server_script(0, "open_chest", nullptr, &counter, Counter::on_script);
		hub->game_manager()->item_server_script_old(0, "open_chest", nullptr, &counter, Counter::on_old);
	}

	/// A new hub on a fresh title: connect, Steam login of a new player, user
	/// info, a profile from the template, its selection and a load.
	void full_road(int road_title) {
		TrackingAllocator allocator;
		LineLogger logger;
		Counter counter;
		larkspur::Hub *hub = make_hub(allocator, logger);
		ASSERT_NE(nullptr, hub);
		[&] {
			ASSERT_EQ(larkspur::RES_OK, hub->connect(road_title, &counter, 0));
			ASSERT_TRUE(pump_until(hub, [&] { return state(hub) != larkspur::STATE_CONNECTING; }));
			ASSERT_EQ(larkspur::STATE_CONNECTED, state(hub));
			const std::vector<unsigned char> ticket = fresh_steam_ticket();
			ASSERT_EQ(larkspur::RES_OK, hub->authenticate(larkspur::AUTH_TYPE_STEAM, &counter, ticket.data(),
			                                              static_cast<uint32_t>(ticket.size())));
			ASSERT_TRUE(pump_until(hub, [&] { return counter.seen.back() == "user_info_needed"; }));
			hub->request_user_info("e", "l");
			ASSERT_TRUE(pump_until(hub, [&] { return counter.seen.back() == "list_profiles 0"; }));
			hub->create_profile("hero", "starting_equipment");
			ASSERT_TRUE(pump_until(hub, [&] { return counter.seen.back() == "list_profiles 1"; }));
			hub->select_profile(counter.profile_id);
			ASSERT_TRUE(pump_until(hub, [&] { return counter.seen.back() == "authenticated"; }));
			hub->data_manager()->load_entities(&counter, Counter::on_load, 0);
			ASSERT_TRUE(pump_until(hub, [&] { return counter.seen.back().rfind("load ", 0) == 0; }));
			EXPECT_EQ("load 0", counter.seen.back());
			EXPECT_EQ(6u, hub->data_manager()->entities().size());
		}();
		larkspur::Hub::destroy(hub);
		EXPECT_TRUE(allocator.clean()) << allocator.live_blocks << " blocks left";
	}

	/// Destroys the hub with everything in flight, then checks that nothing
	/// answered, nothing stayed behind and a new hub works. The new hub's road
	/// starts once the delayed replies of the old one have come due: replies
	/// are only delivered by an update, so one the destroyed hub left behind
	/// would reach its callbacks during that road.
	void destroy_and_start_over(larkspur::Hub *hub, TrackingAllocator &allocator, Counter &counter, int in_flight) {
		EXPECT_EQ(in_flight, hub->active_requests());
		const int calls = counter.calls;
		larkspur::Hub::destroy(hub);
		EXPECT_EQ(calls, counter.calls) << "a callback ran at or after destroy";
		EXPECT_TRUE(allocator.clean()) << allocator.live_blocks << " blocks (" << allocator.live_bytes
		                               << " bytes) left";
		std::this_thread::sleep_for(std::chrono::milliseconds(2600));
		full_road(title + 3);
		EXPECT_EQ(calls, counter.calls) << "a reply of the destroyed hub arrived later";
	}
};

TEST_F(Teardown, WithAConnectAndTheDataRequestsInFlight) {
	TrackingAllocator allocator;
	LineLogger logger;
	Counter counter;
	SilentListener silent;
	delay_everything(title, "/connect/");
	larkspur::Hub *hub = make_hub(allocator, logger);
	ASSERT_NE(nullptr, hub);
	// Without a connection the data and item services cannot tell the title,
	// so those requests go where no answer ever comes.
	larkspur::set_data_url(silent.url());
	larkspur::set_item_url(silent.url());
	ASSERT_EQ(larkspur::RES_OK, hub->connect(title, &counter, 0));
	start_data_requests(hub, counter);
	for (int i = 0; i < 50; ++i) {
		hub->update();
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	EXPECT_EQ(larkspur::STATE_CONNECTING, state(hub));
	EXPECT_EQ(std::vector<std::string>{"state 1<-0"}, counter.seen);
	destroy_and_start_over(hub, allocator, counter, 5);
}

TEST_F(Teardown, WithALoginAndTheDataRequestsInFlight) {
	TrackingAllocator allocator;
	LineLogger logger;
	Counter counter;
	larkspur::Hub *hub = make_hub(allocator, logger);
	ASSERT_NE(nullptr, hub);
	ASSERT_EQ(larkspur::RES_OK, hub->connect(title + 1, &counter, 0));
	ASSERT_TRUE(pump_until(hub, [&] { return state(hub) != larkspur::STATE_CONNECTING; }));
	ASSERT_EQ(larkspur::STATE_CONNECTED, state(hub));
	// From here every request carries the connection token, which tells the
	// stand-in the title.
	delay_everything(title + 1, "/");
	const std::vector<unsigned char> ticket = fresh_steam_ticket();
	ASSERT_EQ(larkspur::RES_OK, hub->authenticate(larkspur::AUTH_TYPE_STEAM, &counter, ticket.data(),
	                                              static_cast<uint32_t>(ticket.size())));
	start_data_requests(hub, counter);
	for (int i = 0; i < 50; ++i) {
		hub->update();
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	EXPECT_EQ(larkspur::STATE_AUTHENTICATING, state(hub));
	EXPECT_EQ((std::vector<std::string>{"state 1<-0", "state 2<-1", "state 3<-2"}), counter.seen);
	destroy_and_start_over(hub, allocator, counter, 5);
}

} // namespace
