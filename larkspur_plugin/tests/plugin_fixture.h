// Fixtures of the backend plug-in's C++ tests: the plug-in state set up on
// the shared test engine (which fails the test on a leak, a foreign free or
// an open profiler scope), the Steam stand-in back at its defaults, and a
// larkspur::Backend whose library talks to a recording transport, so a test
// answers each request with the reply it chooses and runs it inside
// Backend::update as the real transport would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "larkspur/testing.h"
#include "larkspur/tests/support/recording_transport.h"
#include "larkspur_plugin/backend.h"
#include "larkspur_plugin/plugin_state.h"
#include "larkspur_plugin/session.h"
#include "platform/steam/steam_standin.h"
#include "tests/support/test_engine.h"

namespace plugin_test {

namespace lp = larkspur_plugin;

const int TITLE = 4711;

/// Lines with this level and text on the plug-in's own system.
inline size_t plugin_lines(const std::string &level, const std::string &text) {
	return test_engine::count_logs(level, lp::LOG_SYSTEM_PLUGIN, text);
}
/// Lines with this level and text on the library's system.
inline size_t library_lines(const std::string &level, const std::string &text) {
	return test_engine::count_logs(level, lp::LOG_SYSTEM_LIBRARY, text);
}

struct PluginTest : ::testing::Test {
	void SetUp() override {
		test_engine::reset();
		steam_standin::reset();
		lp::plugin_state().init(test_engine::get_engine_api);
	}
	void TearDown() override {
		lp::plugin_state().shutdown();
		test_engine::check_clean();
		steam_standin::reset();
	}
};

struct BackendTest : PluginTest {
	larkspur::Backend *backend = nullptr;
	larkspur_test::RecordingTransport transport;

	void SetUp() override {
		PluginTest::SetUp();
		backend = lp::make_plugin_object<larkspur::Backend>(TITLE, int(larkspur::ENV_DEV),
		                                                    lp::plugin_state().allocator_api, nullptr);
		ASSERT_NE(backend, nullptr);
		ASSERT_NE(backend->hub(), nullptr);
		larkspur::testing::install_transport(&transport);
		lp::plugin_state().verbose = true;
		test_engine::clear_logs();
	}
	void TearDown() override {
		destroy_backend();
		PluginTest::TearDown();
	}
	/// As the Lua module destroys the pair: shutdown, then the object.
	void destroy_backend() {
		if (!backend)
			return;
		backend->shutdown();
		lp::dispose_plugin_object(backend);
		backend = nullptr;
	}

	/// The path of a recorded request behind the service origin.
	static std::string path_of(const larkspur_test::RecordedRequest &r) {
		size_t scheme = r.url.find("://");
		size_t slash = r.url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
		return slash == std::string::npos ? "" : r.url.substr(slash);
	}
	/// Answers the latest request inside the next Backend::update.
	void answer(const std::string &body, bool success = true, int status = 200) {
		ASSERT_FALSE(transport.requests.empty());
		ASSERT_TRUE(transport.queue_reply(transport.last().id, body, success, status));
		backend->update();
	}
	void connect() {
		ASSERT_EQ(backend->connect(), larkspur::RES_OK);
		answer(R"({"Result":{"Code":0,"Message":""},"Data":{"Token":"c1","Params":{"motd":"hi"}}})");
		ASSERT_EQ(backend->state(), larkspur::CONNECTION_CONNECTED);
	}
	/// From STATE_CONNECTED through the Steam ticket to the profile list reply,
	/// which reaches on_list_profiles.
	void log_in_to_profiles(const std::string &profiles_json) {
		ASSERT_EQ(backend->request_steam_ticket(), 0);
		SteamAPI_RunCallbacks();
		ASSERT_EQ(backend->state(), larkspur::CONNECTION_AUTHENTICATING);
		answer(R"({"Result":{"Code":0,"Message":""},"Data":{"Token":"a1","UserId":7}})");
		ASSERT_EQ(path_of(transport.last()), "/profiles");
		answer(R"({"Result":{"Code":0,"Message":""},"Data":{"Profiles":)" + profiles_json + "}}");
	}
	/// The select reply of a profile (a JSON object).
	void answer_selected(const std::string &profile) {
		answer(R"({"Result":{"Code":0,"Message":""},"Data":{"Profile":)" + profile + "}}");
	}
	/// A whole login that selects the profile with this id and name.
	void log_in(int profile_id = 3, const std::string &name = "hero", const std::string &attrs = "[]") {
		connect();
		std::string profile = "{\"ProfileId\":" + std::to_string(profile_id) + ",\"Name\":\"" + name +
		                      "\",\"Data\":\"\",\"Attrs\":" + attrs + "}";
		log_in_to_profiles("[" + profile + "]");
		ASSERT_EQ(path_of(transport.last()), "/profile/select/" + std::to_string(profile_id));
		answer_selected(profile);
		ASSERT_EQ(backend->state(), larkspur::CONNECTION_AUTHENTICATED);
	}
	/// Loads these entities (a JSON array) as the server's list.
	void load(const std::string &entities_json) {
		backend->load_entities();
		answer(R"({"Result":{"Code":0,"Message":""},"Entities":)" + entities_json + "}");
	}
};

} // namespace plugin_test
