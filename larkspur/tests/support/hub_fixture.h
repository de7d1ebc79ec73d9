// A hub on the recording transport and a clock the test sets, with listeners
// that write every call, state changes and login steps alike, into one event
// list so the tests can check their order. The library runs on a tracking
// allocator that must be clean once the hub is destroyed.
#pragma once

#include "larkspur/data_manager.h"
#include "larkspur/hub.h"
#include "larkspur/src/hub_impl.h"
#include "larkspur/testing.h"
#include "larkspur/tests/support/recording_transport.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace larkspur_test {

typedef std::vector<std::string> Events;

inline std::string state_event(int new_state, int old_state, const char *message, int code) {
	return "state " + std::to_string(new_state) + " " + std::to_string(old_state) + " " +
	       (message ? "\"" + std::string(message) + "\"" : std::string("null")) + " " + std::to_string(code);
}

class StateRecorder : public larkspur::HubListener {
  public:
	explicit StateRecorder(Events &events) : m_events(events) {}
	void on_state_changed(int new_state, int old_state, const char *message, int code) override {
		m_events.push_back(state_event(new_state, old_state, message, code));
	}

  private:
	Events &m_events;
};

// Writes "profiles [id name, ...]", "user info needed", "authenticated" and
// "failed CODE \"message\""; a test may add what it answers with.
class AuthRecorder : public larkspur::AuthenticationListener {
  public:
	explicit AuthRecorder(Events &events) : m_events(events) {}
	std::function<void(const larkspur::vector<larkspur::Profile> &)> on_profiles;
	std::function<void()> on_user_info;

	void on_list_profiles(const larkspur::vector<larkspur::Profile> &profiles) override {
		std::string line = "profiles [";
		for (size_t i = 0; i < profiles.size(); ++i)
			line += (i ? ", " : "") + std::to_string(profiles[i].ProfileId) + " " + profiles[i].Name.c_str();
		m_events.push_back(line + "]");
		if (on_profiles)
			on_profiles(profiles);
	}
	void on_user_info_needed() override {
		m_events.push_back("user info needed");
		if (on_user_info)
			on_user_info();
	}
	void on_authenticated() override { m_events.push_back("authenticated"); }
	void on_authentication_failed(int code, const char *message) override {
		m_events.push_back("failed " + std::to_string(code) + " \"" + (message ? message : "(null)") + "\"");
	}

  private:
	Events &m_events;
};

/// {"Result":{"Code":code,"Message":message},"Data":data}
inline std::string envelope(int code, const std::string &message, const std::string &data = "{}") {
	return "{\"Result\":{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + message + "\"},\"Data\":" + data + "}";
}

class HubTest : public ::testing::Test {
  protected:
	TrackingAllocator allocator;
	RecordingLogger logger;
	RecordingTransport transport;
	Events events;
	StateRecorder states{events};
	AuthRecorder auth{events};
	larkspur::Hub *hub = nullptr;
	larkspur::impl::Hub *impl = nullptr;

	static int64_t &now() {
		static int64_t seconds = 0;
		return seconds;
	}
	static int64_t test_clock() { return now(); }

	void SetUp() override {
		now() = 1000;
		transport = RecordingTransport();
		events.clear();
		logger.clear();
		ASSERT_NO_FATAL_FAILURE(create_hub(&allocator));
		hub->init_data_manager();
		ASSERT_NE(nullptr, hub->data_manager());
	}
	/// A hub with no manager yet, over the allocator given, on the test's clock
	/// and the recording transport; a failed create fails the test.
	void create_hub(larkspur::Allocator *hub_allocator) {
		hub = larkspur::Hub::create(larkspur::ENV_DEV, hub_allocator, &logger);
		ASSERT_NE(nullptr, hub);
		impl = hub->implementation();
		impl->clock = test_clock;
		larkspur::testing::install_transport(&transport);
	}
	void TearDown() override {
		destroy_hub();
		EXPECT_TRUE(allocator.clean()) << allocator.live_blocks << " blocks left, " << allocator.bad_frees
		                               << " bad frees";
	}
	/// A fresh hub for the next case of a table.
	void restart() {
		TearDown();
		SetUp();
	}
	void destroy_hub() {
		if (hub)
			larkspur::Hub::destroy(hub);
		hub = nullptr;
		impl = nullptr;
	}

	static std::string auth_url(const std::string &path) { return std::string(larkspur::get_auth_url()) + path; }
	int state() const { return impl->state; }
	int64_t last_id() const { return transport.last().id; }
	size_t sent() const { return transport.requests.size(); }
	/// Answers the request inside a hub update, as the real transport does.
	void answer(int64_t id, const std::string &body, bool success = true, int status = 200) {
		ASSERT_TRUE(transport.queue_reply(id, body, success, status, success ? nullptr : "transfer failed"));
		EXPECT_EQ(larkspur::RES_OK, hub->update());
	}
	/// Runs update at the given clock second.
	void update_at(int64_t second) {
		now() = second;
		EXPECT_EQ(larkspur::RES_OK, hub->update());
	}

	static std::string connect_body(const std::string &token = "conn-token", const std::string &params = "{}") {
		return envelope(0, "", "{\"Token\":\"" + token + "\",\"Params\":" + params + "}");
	}
	/// connect and a good reply: STATE_CONNECTED; events cleared.
	void connect_ok(int title = 7) {
		ASSERT_EQ(larkspur::RES_OK, hub->connect(title, &states, 0));
		answer(last_id(), connect_body());
		ASSERT_EQ(larkspur::STATE_CONNECTED, state());
		events.clear();
		logger.clear();
	}
	/// From STATE_CONNECTED: a Steam login in flight; events cleared.
	void authenticate_steam() {
		static const unsigned char ticket[] = {0x0A, 0xFF};
		ASSERT_EQ(larkspur::RES_OK, hub->authenticate(larkspur::AUTH_TYPE_STEAM, &auth, ticket, 2u));
		ASSERT_EQ(larkspur::STATE_AUTHENTICATING, state());
		events.clear();
		logger.clear();
	}
	/// Drives the hub into the state through its own transitions; events cleared.
	void drive_to(int target) {
		if (target == larkspur::STATE_INITIALIZED)
			return;
		if (target == larkspur::STATE_CONNECTING) {
			ASSERT_EQ(larkspur::RES_OK, hub->connect(7, &states, 0));
			events.clear();
			return;
		}
		connect_ok();
		if (target == larkspur::STATE_CONNECTED)
			return;
		authenticate_steam();
		if (target == larkspur::STATE_AUTHENTICATING)
			return;
		ASSERT_EQ(larkspur::RES_OK, hub->select_profile(1));
		answer(last_id(), envelope(0, "", "{\"Profile\":{\"ProfileId\":1,\"Name\":\"p\",\"Data\":\"\"}}"));
		ASSERT_EQ(larkspur::STATE_AUTHENTICATED, state());
		events.clear();
		logger.clear();
	}
	/// Resets the hub through its exception guard: a data-manager load whose
	/// reply is not JSON.
	void reset_through_guard() {
		hub->data_manager()->load_entities(nullptr, nullptr, 0);
		answer(last_id(), "not json");
	}
};

} // namespace larkspur_test
