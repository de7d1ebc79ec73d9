// The hub's whole login road against the backend stand-in over real TLS with
// the pinned key: a new Steam player registers its user info, gets a profile
// made from "starting_equipment" and selects it; refusals of the login, the
// title and the profile list; and the stand-in's request log shows the path
// of the ticket and the tokens on every later request. Each test has a title
// and a Steam id of its own, so parallel tests never meet.
#include "larkspur/data_manager.h"
#include "larkspur/hub.h"
#include "larkspur/tests/support/hub_fixture.h"
#include "larkspur/tests/support/pump.h"
#include "larkspur/tests/support/standin_control.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using larkspur_test::Events;
using larkspur_test::state_event;

namespace {

// The stand-in's form: "LKST", the Steam id little-endian, random bytes.
std::vector<unsigned char> steam_ticket(uint64_t steam_id, const char *prefix = "LKST") {
	std::vector<unsigned char> ticket(prefix, prefix + 4);
	for (int i = 0; i < 8; ++i)
		ticket.push_back(static_cast<unsigned char>(steam_id >> (8 * i)));
	std::random_device random;
	for (int i = 0; i < 16; ++i)
		ticket.push_back(static_cast<unsigned char>(random()));
	return ticket;
}

std::string upper_hex(const std::vector<unsigned char> &bytes) {
	std::string out;
	char digits[3];
	for (unsigned char b : bytes) {
		snprintf(digits, sizeof digits, "%02X", b);
		out += digits;
	}
	return out;
}

struct LoggedRequest {
	std::string method;
	std::string path;
	std::map<std::string, std::string> headers;
};

class HubStandinTest : public ::testing::Test {
  protected:
	larkspur_test::StandinControl control;
	httplib::Client control_client{"127.0.0.1", 18440};
	larkspur_test::TrackingAllocator allocator;
	larkspur_test::RecordingLogger logger;
	Events events;
	larkspur_test::StateRecorder states{events};
	larkspur_test::AuthRecorder auth{events};
	larkspur::Hub *hub = nullptr;
	int title = 0;
	uint64_t steam_id = 0;
	std::string player;
	int profile_creations = 1;

	// Each test passes its own title; the Steam id follows from it.
	// The stand-in is a fixture of every run of these tests: its absence is a failure.
	void SetUp() override {
		ASSERT_TRUE(control.running()) << "the backend stand-in is not running on 127.0.0.1:18440";
	}
	void start(int title_number) {
		title = title_number;
		steam_id = 76561197960000000ull + static_cast<uint64_t>(title_number);
		player = std::to_string(steam_id);
		control.clear_faults(title);
		control_client.Delete(("/control/faults?player=" + player).c_str());
		hub = larkspur::Hub::create(larkspur::ENV_DEV, &allocator, &logger);
		ASSERT_NE(nullptr, hub);
		hub->init_data_manager();
		// The answers the plug-in gives: user info from the Steam id, one
		// profile made when there is none, the only one selected.
		auth.on_user_info = [this] { hub->request_user_info(player.c_str(), player.c_str()); };
		auth.on_profiles = [this](const larkspur::vector<larkspur::Profile> &profiles) {
			if (profiles.empty() && profile_creations > 0) {
				--profile_creations;
				hub->create_profile(player.c_str(), "starting_equipment");
			} else if (profiles.size() == 1) {
				hub->select_profile(profiles[0].ProfileId);
			}
		};
	}
	void TearDown() override {
		if (!hub)
			return;
		larkspur::Hub::destroy(hub);
		hub = nullptr;
		control.clear_faults(title);
		control_client.Delete(("/control/faults?player=" + player).c_str());
		EXPECT_TRUE(allocator.clean()) << allocator.live_blocks << " blocks left, " << allocator.bad_frees
		                               << " bad frees";
	}

	int state() const { return hub->implementation()->state; }
	bool has_event(const std::string &event) const {
		return std::find(events.begin(), events.end(), event) != events.end();
	}
	/// Updates every 2 ms until the condition holds or 15 s have passed.
	bool pump_until(const std::function<bool()> &done) {
		return larkspur_test::pump_until(done, [this] { hub->update(); });
	}
	void connect() {
		ASSERT_EQ(larkspur::RES_OK, hub->connect(title, &states, 0));
		ASSERT_TRUE(pump_until([&] { return state() != larkspur::STATE_CONNECTING; }));
	}
	larkspur::ResultCode authenticate(const std::vector<unsigned char> &ticket) {
		return hub->authenticate(larkspur::AUTH_TYPE_STEAM, &auth, ticket.data(), static_cast<uint32_t>(ticket.size()));
	}
	/// Pumps until the event given is among those told (or 15 s).
	bool pump_until_event(const std::string &event) {
		return pump_until([&] { return has_event(event); });
	}

	bool post_control(const std::string &path, const std::string &body) {
		auto res = control_client.Post(path.c_str(), body, "application/json");
		return res && res->status == 200;
	}
	std::vector<LoggedRequest> logged(const std::string &filter) {
		std::vector<LoggedRequest> out;
		auto res = control_client.Get(("/control/requests?" + filter).c_str());
		if (!res)
			return out;
		rapidjson::Document d;
		d.Parse(res->body.c_str());
		if (!d.IsObject() || !d.HasMember("requests") || !d["requests"].IsArray())
			return out;
		for (const auto &r : d["requests"].GetArray()) {
			LoggedRequest entry;
			entry.method = r["method"].GetString();
			entry.path = r["path"].GetString();
			for (const auto &h : r["headers"].GetObject())
				entry.headers[h.name.GetString()] = h.value.GetString();
			out.push_back(entry);
		}
		return out;
	}
};

TEST_F(HubStandinTest, NewSteamPlayerGetsAProfileFromTheTemplateAndSelectsIt) {
	start(9301);
	connect();
	ASSERT_EQ(larkspur::STATE_CONNECTED, state());
	EXPECT_EQ("Title 9301", hub->get_title_properties().at(larkspur::string("title_name")));

	const std::vector<unsigned char> ticket = steam_ticket(steam_id);
	ASSERT_EQ(larkspur::RES_OK, authenticate(ticket));
	ASSERT_TRUE(pump_until_event("authenticated")) << ::testing::PrintToString(events);

	// The selected profile is the data manager's, template contents and all.
	const larkspur::Profile &profile = *hub->data_manager()->profile();
	EXPECT_NE(0, profile.ProfileId);
	EXPECT_EQ(player, profile.Name.c_str());
	EXPECT_EQ(1u, profile.attributes.count(larkspur::string("level")));
	EXPECT_EQ(1u, profile.attributes.count(larkspur::string("experience")));
	EXPECT_EQ((Events{state_event(1, 0, nullptr, 0), state_event(2, 1, nullptr, 0), state_event(3, 2, nullptr, 0),
	                  "user info needed", "profiles []",
	                  "profiles [" + std::to_string(profile.ProfileId) + " " + player + "]",
	                  state_event(4, 3, nullptr, 0), "authenticated"}),
	          events);

	// What reached the server, in order, and the tokens each request carried.
	std::vector<LoggedRequest> requests = logged("title=" + std::to_string(title));
	std::vector<std::string> paths;
	for (const LoggedRequest &r : requests)
		paths.push_back(r.method + " " + r.path);
	EXPECT_EQ((std::vector<std::string>{"GET /connect/9301/1", "GET /authenticate/steam/" + upper_hex(ticket),
	                                    "POST /authenticate/user/info", "GET /profiles", "POST /profiletemplate",
	                                    "GET /profile/select/" + std::to_string(profile.ProfileId)}),
	          paths);
	ASSERT_GE(requests.size(), 6u);
	const std::string connection_token = requests[1].headers.at("x-lk-connection-token");
	const std::string auth_token = requests[2].headers.at("x-lk-auth-token");
	EXPECT_FALSE(connection_token.empty());
	EXPECT_FALSE(auth_token.empty());
	for (size_t i = 1; i < requests.size(); ++i) {
		SCOPED_TRACE(paths[i]);
		EXPECT_EQ(connection_token, requests[i].headers["x-lk-connection-token"]);
		if (i >= 2) {
			EXPECT_EQ(auth_token, requests[i].headers["x-lk-auth-token"]);
		}
		EXPECT_EQ("larkspur-agent", requests[i].headers["user-agent"]);
	}

	// The player is known now: a second login goes straight to the profiles.
	ASSERT_EQ(larkspur::RES_OK, hub->disconnect());
	ASSERT_TRUE(pump_until([&] { return state() == larkspur::STATE_INITIALIZED; }));
	EXPECT_EQ(state_event(0, 4, nullptr, 0), events.back());
	events.clear();
	connect();
	ASSERT_EQ(larkspur::RES_OK, authenticate(steam_ticket(steam_id)));
	ASSERT_TRUE(pump_until_event("authenticated")) << ::testing::PrintToString(events);
	EXPECT_FALSE(has_event("user info needed"));
}

TEST_F(HubStandinTest, RefusedTicketLeavesTheHubAuthenticating) {
	start(9302);
	connect();
	ASSERT_EQ(larkspur::RES_OK, authenticate(steam_ticket(steam_id, "XXXX")));
	ASSERT_TRUE(pump_until([&] { return events.size() >= 4; }));
	EXPECT_EQ("failed 4 \"Invalid Steam ticket\"", events.back());
	EXPECT_TRUE(logger.has('w', "Error logging in: Invalid Steam ticket"));
	EXPECT_EQ(larkspur::STATE_AUTHENTICATING, state());
	EXPECT_EQ(larkspur::RES_INVALID_STATE, authenticate(steam_ticket(steam_id)));
}

TEST_F(HubStandinTest, DisabledTitleRefusesTheConnection) {
	start(9303);
	ASSERT_TRUE(
	    post_control("/control/titles", "{\"title\":9303,\"disabled\":true,\"message\":\"Closed for repairs\"}"));
	connect();
	post_control("/control/titles", "{\"title\":9303,\"disabled\":false}");
	EXPECT_EQ((Events{state_event(1, 0, nullptr, 0), state_event(0, 1, "Closed for repairs", 17)}), events);
	EXPECT_TRUE(logger.has('w', "Backend connection failed with message: Closed for repairs"));
	EXPECT_TRUE(hub->get_title_properties().empty());
}

TEST_F(HubStandinTest, RefusedProfileListFailsTheLoginAndCreatesNothing) {
	start(9304);
	ASSERT_TRUE(post_control("/control/faults", "{\"path\":\"/profiles\",\"scope\":{\"player\":\"" + player +
	                                                "\"},\"action\":\"result\",\"code\":9,\"message\":\"Locked\"}"));
	connect();
	ASSERT_EQ(larkspur::RES_OK, authenticate(steam_ticket(steam_id)));
	ASSERT_TRUE(pump_until([&] { return state() == larkspur::STATE_INITIALIZED; })) << ::testing::PrintToString(events);
	EXPECT_EQ((Events{state_event(1, 0, nullptr, 0), state_event(2, 1, nullptr, 0), state_event(3, 2, nullptr, 0),
	                  "user info needed", "failed 9 \"Locked\"", state_event(0, 3, nullptr, 0)}),
	          events);
	// Give a stray request time to arrive before looking.
	for (int i = 0; i < 50; ++i) {
		hub->update();
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	// The same look-up finds the refused list, so an empty answer below means
	// nothing was sent and not that the log could not be read.
	EXPECT_EQ(1u, logged("player=" + player + "&path=/profiles").size());
	EXPECT_TRUE(logged("player=" + player + "&path=/profiletemplate").empty());
}

} // namespace
