// The client library against the backend stand-in's injected faults: every
// request kind of the library (connect, heartbeat, disconnect, the three
// logins, user info, profiles, profile creation, selection, load, commit and
// both item-script variants) meets every fault (HTTP 500, 403, 404, an empty,
// a malformed and an HTML body, a delayed reply, a reply delayed past the
// stall limit, a dropped connection, a key the client does not pin, a refusal
// by Result Code). Each cell drives a hub of its own over real TLS up to the
// faulted request, then checks what the caller saw at that step (state
// changes, listener calls, callback codes), the hub's state, the log lines the
// failure owes, that every block came back, and that no log line carries a
// token or a credential the stand-in saw.
//
// The table of expected outcomes is the test's data: one row per request
// kind and class of fault, with the few single faults that differ (a 403
// heartbeat) as rows of their own.
#include "larkspur/data_manager.h"
#include "larkspur/game_manager.h"
#include "larkspur/hub.h"
#include "larkspur/src/hub_impl.h"
#include "larkspur/testing.h"
#include "larkspur/tests/support/manager_fixture.h"
#include "larkspur/tests/support/standin_control.h"
#include "larkspur/tests/support/standin_player.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using larkspur_test::LineLogger;
using larkspur_test::StandinControl;
using larkspur_test::StandinTitleControl;
using larkspur_test::TrackingAllocator;

constexpr const char *UNPINNED = larkspur_test::STANDIN_UNPINNED;
constexpr const char *REFUSAL = "refused by the test";

// ---------------------------------------------------------------------------
// The matrix's axes

enum Kind {
	CONNECT,
	HEARTBEAT,
	DISCONNECT,
	LOGIN_STEAM,
	LOGIN_XBOX,
	LOGIN_PSN,
	USER_INFO,
	PROFILES,
	CREATE_PROFILE,
	SELECT_PROFILE,
	LOAD,
	COMMIT,
	SCRIPT,
	SCRIPT_OLD,
	KIND_COUNT
};

struct KindInfo {
	const char *name;
	const char *path; // the fault rule's path prefix
};

const KindInfo KINDS[KIND_COUNT] = {
    {"connect", "/connect/"},
    {"heartbeat", "/heartbeat"},
    {"disconnect", "/disconnect"},
    {"login_steam", "/authenticate/steam/"},
    {"login_xbox", "/authenticate/xbox/jwt"},
    {"login_psn", "/authenticate/psn/"},
    {"user_info", "/authenticate/user/info"},
    {"profiles", "/profiles"},
    {"create_profile", "/profiletemplate"},
    {"select_profile", "/profile/select/"},
    {"load", "/data/entities"},
    {"commit", "/data/transaction/commit"},
    {"script", "/run/"},
    {"script_old", "/run/"},
};

enum Fault {
	HTTP_500,
	HTTP_403,
	HTTP_404,
	EMPTY,
	MALFORMED,
	HTML,
	DELAY,
	SILENT,
	CLOSE,
	UNPINNED_KEY,
	REFUSED,
	FAULT_COUNT
};

// The stall limit of the cells, shortened from the deployed one: a delayed
// reply comes well within it, a silent server's reply well past it.
constexpr long STALL_LIMIT_SECONDS = 2;

// Faults that every request kind meets the same way.
enum FaultClass { HTTP_ERROR, UNREADABLE, DELAYED, LOST, REFUSAL_CODE };

struct FaultInfo {
	const char *name;
	FaultClass cls;
	int status;          // the HTTP status the client sees; 0 when none
	const char *members; // the rule's action members; null: no rule (the key)
	const char *failure; // the transport's failure line it owes ("e:..."), or null
};

const FaultInfo FAULTS[FAULT_COUNT] = {
    {"http_500", HTTP_ERROR, 500, "\"action\":\"status\",\"status\":500", nullptr},
    {"http_403", HTTP_ERROR, 403, "\"action\":\"status\",\"status\":403", nullptr},
    {"http_404", HTTP_ERROR, 404, "\"action\":\"status\",\"status\":404", nullptr},
    {"empty_body", UNREADABLE, 200, "\"action\":\"empty\"", nullptr},
    {"malformed_body", UNREADABLE, 200, "\"action\":\"malformed\"", nullptr},
    {"html_body", UNREADABLE, 200,
     "\"action\":\"status\",\"status\":200,\"body\":\"<html><body><h1>502 Bad Gateway</h1></body></html>\"", nullptr},
    {"delayed", DELAYED, 200, "\"action\":\"delay\",\"delay_ms\":1200,\"count\":1", nullptr},
    // A server that takes the request and stays silent: the stall limit ends
    // the transfer as a failed one, long before the reply would come (a POST
    // a few seconds after the limit: libcurl's speed is an average over the
    // last seconds, and the body it sent counts).
    {"silent", LOST, 0, "\"action\":\"delay\",\"delay_ms\":12000,\"count\":1",
     "e:[REST_TRANSPORT_CURL] Failed request: (28) *"},
    {"dropped", LOST, 0, "\"action\":\"close\"", nullptr},
    {"unpinned_key", LOST, 0, nullptr, nullptr},
    {"refused", REFUSAL_CODE, 200, "\"action\":\"result\",\"code\":5,\"message\":\"refused by the test\"", nullptr},
};

// ---------------------------------------------------------------------------
// The expected outcomes
//
// Events as the recording listeners write them:
//   "state NEW OLD MESSAGE CODE" (MESSAGE "-" for null), "user_info_needed",
//   "list_profiles N", "authenticated", "auth_failed CODE MESSAGE",
//   "load CODE MESSAGE", "commit CODE MESSAGE", "script CODE MESSAGE",
//   "old CODE MESSAGE".
// In an expected event "%d" stands for the fault's HTTP status and a
// trailing "*" for any rest (a reader's or the transport's own text).
// Log is "LEVEL:TEXT" with the same two rules, or "" for none expected.

struct Outcome {
	Kind kind;
	int cls;   // a FaultClass, or -1 - Fault for a row of one fault alone
	int state; // the hub's state afterwards
	std::vector<const char *> events;
	const char *log;
};

constexpr int ONLY(Fault f) { return -1 - static_cast<int>(f); }

const char *const GUARD = "e:Caught LarkspurInvalidArgument, probably broken JSON: *";

const std::vector<Outcome> OUTCOMES = {
    // connect
    {CONNECT,
     HTTP_ERROR,
     0,
     {"state 1 0 - 0", "state 0 1 Invalid connection request 0"},
     "w:Error performing connection request *- %d"},
    {CONNECT, UNREADABLE, 0, {"state 1 0 - 0", "state 0 1 - 0"}, GUARD},
    {CONNECT, DELAYED, 2, {"state 1 0 - 0", "state 2 1 - 0"}, ""},
    {CONNECT,
     LOST,
     0,
     {"state 1 0 - 0", "state 0 1 Invalid connection request 0"},
     "w:Error performing connection request *- 0"},
    {CONNECT,
     REFUSAL_CODE,
     0,
     {"state 1 0 - 0", "state 0 1 refused by the test 5"},
     "w:Backend connection failed with message: refused by the test"},
    // heartbeat: one failure only moves the next one forward; a hung one
    // counts as failed when the next falls due
    {HEARTBEAT, ONLY(HTTP_403), 0, {"state 0 2 Lost authorization 18"}, ""},
    {HEARTBEAT, HTTP_ERROR, 2, {}, "w:Error performing ping, 2 retries left"},
    {HEARTBEAT, UNREADABLE, 0, {"state 0 2 - 0"}, GUARD},
    {HEARTBEAT, DELAYED, 2, {}, "w:Error performing ping, 2 retries left"},
    {HEARTBEAT, LOST, 2, {}, "w:Error performing ping, 2 retries left"},
    {HEARTBEAT, REFUSAL_CODE, 2, {}, ""},
    // disconnect: the reply ends the connection whatever it holds
    {DISCONNECT, HTTP_ERROR, 0, {"state 0 2 - 0"}, ""},
    {DISCONNECT, UNREADABLE, 0, {"state 0 2 - 0"}, ""},
    {DISCONNECT, DELAYED, 0, {"state 0 2 - 0"}, ""},
    {DISCONNECT, LOST, 0, {"state 0 2 - 0"}, ""},
    {DISCONNECT, REFUSAL_CODE, 0, {"state 0 2 - 0"}, ""},
    // the three logins
    {LOGIN_STEAM,
     HTTP_ERROR,
     0,
     {"state 3 2 - 0", "state 0 3 Invalid connection request 0"},
     "w:Error performing authentication request"},
    {LOGIN_STEAM, UNREADABLE, 0, {"state 3 2 - 0", "state 0 3 - 0"}, GUARD},
    {LOGIN_STEAM, DELAYED, 3, {"state 3 2 - 0", "user_info_needed"}, ""},
    {LOGIN_STEAM,
     LOST,
     0,
     {"state 3 2 - 0", "state 0 3 Invalid connection request 0"},
     "w:Error performing authentication request"},
    {LOGIN_STEAM,
     REFUSAL_CODE,
     3,
     {"state 3 2 - 0", "auth_failed 4 refused by the test"},
     "w:Error logging in: refused by the test"},
    {LOGIN_XBOX,
     HTTP_ERROR,
     0,
     {"state 3 2 - 0", "state 0 3 Invalid connection request 0"},
     "w:Error performing authentication request"},
    {LOGIN_XBOX, UNREADABLE, 0, {"state 3 2 - 0", "state 0 3 - 0"}, GUARD},
    {LOGIN_XBOX, DELAYED, 3, {"state 3 2 - 0", "user_info_needed"}, ""},
    {LOGIN_XBOX,
     LOST,
     0,
     {"state 3 2 - 0", "state 0 3 Invalid connection request 0"},
     "w:Error performing authentication request"},
    {LOGIN_XBOX,
     REFUSAL_CODE,
     3,
     {"state 3 2 - 0", "auth_failed 4 refused by the test"},
     "w:Error logging in: refused by the test"},
    {LOGIN_PSN,
     HTTP_ERROR,
     0,
     {"state 3 2 - 0", "state 0 3 Invalid connection request 0"},
     "w:Error performing authentication request"},
    {LOGIN_PSN, UNREADABLE, 0, {"state 3 2 - 0", "state 0 3 - 0"}, GUARD},
    {LOGIN_PSN, DELAYED, 3, {"state 3 2 - 0", "user_info_needed"}, ""},
    {LOGIN_PSN,
     LOST,
     0,
     {"state 3 2 - 0", "state 0 3 Invalid connection request 0"},
     "w:Error performing authentication request"},
    {LOGIN_PSN,
     REFUSAL_CODE,
     3,
     {"state 3 2 - 0", "auth_failed 4 refused by the test"},
     "w:Error logging in: refused by the test"},
    // user info: read from the body whatever the transfer did
    {USER_INFO, HTTP_ERROR, 0, {"auth_failed 1 Injected HTTP status", "state 0 3 - 0"}, ""},
    {USER_INFO, UNREADABLE, 0, {"state 0 3 - 0"}, GUARD},
    {USER_INFO, DELAYED, 3, {"list_profiles 0"}, ""},
    {USER_INFO, LOST, 0, {"state 0 3 - 0"}, GUARD},
    {USER_INFO, REFUSAL_CODE, 0, {"auth_failed 5 refused by the test", "state 0 3 - 0"}, ""},
    // profiles: a refused list is a failed login, not an empty one
    {PROFILES, HTTP_ERROR, 0, {"state 0 3 Invalid request 0"}, "w:Error fetching user profiles (%d)"},
    {PROFILES, UNREADABLE, 0, {"state 0 3 - 0"}, GUARD},
    {PROFILES, DELAYED, 3, {"list_profiles 0"}, ""},
    {PROFILES, LOST, 0, {"state 0 3 Invalid request 0"}, "w:Error fetching user profiles (0)"},
    {PROFILES, REFUSAL_CODE, 0, {"auth_failed 5 refused by the test", "state 0 3 - 0"}, ""},
    // profile creation: its Result Code is not examined
    {CREATE_PROFILE, HTTP_ERROR, 0, {"state 0 3 Error creating profile 0"}, "w:Error creating user profile (%d)"},
    {CREATE_PROFILE, UNREADABLE, 0, {"state 0 3 - 0"}, GUARD},
    {CREATE_PROFILE, DELAYED, 3, {"list_profiles 1"}, ""},
    {CREATE_PROFILE, LOST, 0, {"state 0 3 Error creating profile 0"}, "w:Error creating user profile (0)"},
    {CREATE_PROFILE, REFUSAL_CODE, 3, {"list_profiles 0"}, ""},
    // selection
    {SELECT_PROFILE, HTTP_ERROR, 0, {"state 0 3 Invalid response 0"}, "w:Error setting user profile"},
    {SELECT_PROFILE, UNREADABLE, 0, {"state 0 3 - 0"}, GUARD},
    {SELECT_PROFILE, DELAYED, 4, {"state 4 3 - 0", "authenticated"}, ""},
    {SELECT_PROFILE, LOST, 0, {"state 0 3 Invalid response 0"}, "w:Error setting user profile"},
    {SELECT_PROFILE, REFUSAL_CODE, 0, {"auth_failed 5 refused by the test", "state 0 3 Error selecting profile 0"}, ""},
    // load: an answered transfer is read whatever its status; one that
    // cannot be read reaches the caller as RES_PARSE_ERROR, then the guard
    {LOAD, HTTP_ERROR, 4, {"load 1 Injected HTTP status"}, ""},
    {LOAD, UNREADABLE, 0, {"load 16 *", "state 0 4 - 0"}, GUARD},
    {LOAD, DELAYED, 4, {"load 0 *"}, ""},
    {LOAD, LOST, 4, {"load 10 Error communicating with backend"}, ""},
    {LOAD, REFUSAL_CODE, 4, {"load 5 refused by the test"}, ""},
    // commit
    {COMMIT, HTTP_ERROR, 4, {"commit 1 Injected HTTP status"}, ""},
    {COMMIT, UNREADABLE, 0, {"commit 16 *", "state 0 4 - 0"}, GUARD},
    {COMMIT, DELAYED, 4, {"commit 0 *"}, ""},
    {COMMIT, LOST, 4, {"commit 10 *"}, "e:Error performing data commit (0): *"},
    {COMMIT, REFUSAL_CODE, 4, {"commit 5 refused by the test"}, ""},
    // item scripts: a status other than 200 is code 1 without a message
    {SCRIPT, HTTP_ERROR, 4, {"script 1 -"}, ""},
    {SCRIPT, UNREADABLE, 0, {"script 16 *", "state 0 4 - 0"}, GUARD},
    {SCRIPT, DELAYED, 4, {"script 0 *"}, ""},
    {SCRIPT, LOST, 4, {"script 1 -"}, ""},
    {SCRIPT, REFUSAL_CODE, 4, {"script 5 refused by the test"}, ""},
    {SCRIPT_OLD, HTTP_ERROR, 4, {"old 1 -"}, ""},
    {SCRIPT_OLD, UNREADABLE, 0, {"old 16 *", "state 0 4 - 0"}, GUARD},
    {SCRIPT_OLD, DELAYED, 4, {"old 0 *"}, ""},
    {SCRIPT_OLD, LOST, 4, {"old 1 -"}, ""},
    {SCRIPT_OLD, REFUSAL_CODE, 4, {"old 5 refused by the test"}, ""},
};

const Outcome *expected_outcome(Kind kind, Fault fault) {
	for (const Outcome &o : OUTCOMES)
		if (o.kind == kind && o.cls == ONLY(fault))
			return &o;
	for (const Outcome &o : OUTCOMES)
		if (o.kind == kind && o.cls == FAULTS[fault].cls)
			return &o;
	return nullptr;
}

std::string with_status(const char *pattern, int status) {
	std::string out;
	for (const char *p = pattern; *p; ++p) {
		if (p[0] == '%' && p[1] == 'd') {
			out += std::to_string(status);
			++p;
		} else {
			out += *p;
		}
	}
	return out;
}

/// Glob with one wildcard form: "*" anywhere matches any run of characters.
bool matches(const std::string &pattern, const std::string &text) {
	size_t star = pattern.find('*');
	if (star == std::string::npos)
		return pattern == text;
	if (text.compare(0, star, pattern, 0, star) != 0)
		return false;
	std::string rest = pattern.substr(star + 1);
	for (size_t at = star; at <= text.size(); ++at)
		if (matches(rest, text.substr(at)))
			return true;
	return false;
}

// ---------------------------------------------------------------------------
// The stand-in's request log

/// What a log line must never show: the token headers the title's requests
/// carried and the credentials of its login paths.
std::vector<std::string> logged_secrets(int title) {
	std::vector<std::string> found;
	httplib::Client client("127.0.0.1", 18440);
	client.set_connection_timeout(2, 0);
	auto res = client.Get(("/control/requests?title=" + std::to_string(title)).c_str());
	if (!res)
		return found;
	rapidjson::Document d;
	d.Parse(res->body.c_str());
	if (!d.IsObject() || !d.HasMember("requests") || !d["requests"].IsArray())
		return found;
	auto add = [&found](const std::string &s) {
		if (s.size() >= 8)
			found.push_back(s);
	};
	for (const auto &r : d["requests"].GetArray()) {
		if (r.HasMember("headers") && r["headers"].IsObject())
			for (const auto &h : r["headers"].GetObject())
				if (h.value.IsString() && (h.name == "x-lk-connection-token" || h.name == "x-lk-auth-token"))
					add(h.value.GetString());
		if (r.HasMember("path") && r["path"].IsString()) {
			std::string path = r["path"].GetString();
			for (const char *login : {"/authenticate/steam/", "/authenticate/xbox/jwt", "/authenticate/psn/"})
				if (path.rfind(login, 0) == 0)
					add(path.substr(strlen(login)));
		}
	}
	return found;
}

/// How often the rules scoped to the title met a request so far; -1 when
/// the control port gives no list.
long fault_hits(int title) {
	httplib::Client client("127.0.0.1", 18440);
	client.set_connection_timeout(2, 0);
	auto res = client.Get("/control/faults");
	if (!res)
		return -1;
	rapidjson::Document d;
	d.Parse(res->body.c_str());
	if (!d.IsObject() || !d.HasMember("faults") || !d["faults"].IsArray())
		return -1;
	long hits = 0;
	for (const auto &f : d["faults"].GetArray())
		if (f.IsObject() && f.HasMember("scope") && f["scope"].IsObject() && f["scope"].HasMember("title") &&
		    f["scope"]["title"] == title && f.HasMember("hits") && f["hits"].IsInt64())
			hits += static_cast<long>(f["hits"].GetInt64());
	return hits;
}

/// The bytes of a ticket the stand-in's hex form names.
std::vector<unsigned char> ticket_bytes(const std::string &hex) {
	std::vector<unsigned char> bytes;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
	return bytes;
}

// ---------------------------------------------------------------------------
// One cell: a hub of its own driven up to the faulted request

int64_t clock_offset = 0;
int64_t test_clock() { return larkspur::impl::monotonic_seconds() + clock_offset; }

class Driver : public larkspur::HubListener, public larkspur::AuthenticationListener {
  public:
	std::vector<std::string> events;
	int32_t profile_id = 0;

	void on_state_changed(int new_state, int old_state, const char *message, int code) override {
		events.push_back("state " + std::to_string(new_state) + " " + std::to_string(old_state) + " " +
		                 (message ? message : "-") + " " + std::to_string(code));
	}
	void on_list_profiles(const larkspur::vector<larkspur::Profile> &profiles) override {
		if (!profiles.empty())
			profile_id = profiles.back().ProfileId;
		events.push_back("list_profiles " + std::to_string(profiles.size()));
	}
	void on_user_info_needed() override { events.push_back("user_info_needed"); }
	void on_authenticated() override { events.push_back("authenticated"); }
	void on_authentication_failed(int code, const char *message) override {
		events.push_back("auth_failed " + std::to_string(code) + " " + (message ? message : "-"));
	}
	static std::string coded(const char *what, int code, const char *message) {
		return std::string(what) + " " + std::to_string(code) + " " + (message ? message : "-");
	}
	static void on_load(void *self, int32_t, const larkspur::vector<larkspur::Entity> *, int32_t code,
	                    const char *message) {
		static_cast<Driver *>(self)->events.push_back(coded("load", code, message));
	}
	static void on_commit(void *self, int32_t, int32_t code, const char *message) {
		static_cast<Driver *>(self)->events.push_back(coded("commit", code, message));
	}
	static void on_script(void *self, const larkspur::vector<larkspur::Entity> &,
	                      const larkspur::vector<larkspur::Attribute> &, const larkspur::vector<larkspur::Attribute> &,
	                      const larkspur::message::ParamMap &, int code, const char *message) {
		static_cast<Driver *>(self)->events.push_back(coded("script", code, message));
	}
	static void on_old(void *self, const larkspur::vector<larkspur::Entity> &, const larkspur::message::ParamMap &,
	                   int code, const char *message) {
		static_cast<Driver *>(self)->events.push_back(coded("old", code, message));
	}
};

int title_for(Kind kind, Fault fault) {
	// Titles of this process alone, so parallel runs and earlier runs against
	// the same stand-in keep their users and rules apart.
	return 2000000 + static_cast<int>(getpid() % 5000) * 200 + kind * FAULT_COUNT + fault;
}

class FaultMatrix : public ::testing::TestWithParam<Kind> {
  protected:
	StandinControl control;

	void SetUp() override {
		if (!control.running())
			FAIL() << "the backend stand-in is not running on 127.0.0.1:18440";
		deployed_stall_limit = larkspur::testing::set_stall_limit(STALL_LIMIT_SECONDS);
	}
	void TearDown() override { larkspur::testing::set_stall_limit(deployed_stall_limit); }

	void run_cell(Kind kind, Fault fault);
	long deployed_stall_limit = 0;
	size_t secrets_seen = 0;
};

/// Pumps the hub until nothing is in flight (15 s at most).
bool settle(larkspur::Hub *hub) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
	do {
		hub->update();
		if (hub->active_requests() == 0)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	} while (std::chrono::steady_clock::now() < deadline);
	return false;
}

void FaultMatrix::run_cell(Kind kind, Fault fault) {
	const FaultInfo &f = FAULTS[fault];
	const Outcome *expected = expected_outcome(kind, fault);
	ASSERT_NE(nullptr, expected) << "no outcome in the table";
	const int title = title_for(kind, fault);
	control.clear_faults(title);
	StandinTitleControl faults(title); // drops the title's rules when the cell ends
	if (f.members) {
		ASSERT_TRUE(faults.add_fault(KINDS[kind].path, f.members));
	}

	TrackingAllocator allocator;
	LineLogger logger;
	Driver driver;
	clock_offset = 0;
	larkspur::Hub *hub = larkspur::Hub::create(larkspur::ENV_DEV, &allocator, &logger);
	ASSERT_NE(nullptr, hub);
	hub->implementation()->clock = test_clock;
	hub->init_data_manager();
	ASSERT_NE(nullptr, hub->init_game_manager(nullptr));
	larkspur::DataManager *data = hub->data_manager();
	larkspur::GameManager *game = hub->game_manager();

	// The faulted request goes to a listener whose key the client does not pin.
	auto unpin_if = [&](Kind step) {
		if (fault != UNPINNED_KEY || step != kind)
			return;
		if (kind == LOAD || kind == COMMIT)
			larkspur::set_data_url(UNPINNED);
		else if (kind == SCRIPT || kind == SCRIPT_OLD)
			larkspur::set_item_url(UNPINNED);
		else
			larkspur::set_auth_url(UNPINNED);
	};
	size_t step_start = 0;
	// Runs one step; true when the road goes on past it.
	auto step = [&](Kind which, const std::function<void()> &send) {
		if (::testing::Test::HasFatalFailure())
			return false;
		step_start = driver.events.size();
		unpin_if(which);
		send();
		EXPECT_TRUE(settle(hub)) << KINDS[which].name << ": requests still in flight";
		return which != kind;
	};
	// A step before the faulted one must have gone as on a healthy road.
	auto healthy = [&](const char *what, const std::vector<std::string> &events) {
		std::vector<std::string> got(driver.events.begin() + static_cast<long>(step_start), driver.events.end());
		EXPECT_EQ(events, got) << what << " before the faulted request";
		return events == got;
	};

	const uint64_t player = larkspur_test::standin_fresh_steam_id();
	const std::string psn = "psn-" + std::to_string(player);
	const std::string xbox = "xbox-token-" + std::to_string(player);
	const std::vector<unsigned char> ticket = ticket_bytes(larkspur_test::standin_ticket(player));
	const Kind login = kind == LOGIN_XBOX ? LOGIN_XBOX : kind == LOGIN_PSN ? LOGIN_PSN : LOGIN_STEAM;

	[&] {
		if (!step(CONNECT, [&] { ASSERT_EQ(larkspur::RES_OK, hub->connect(title, &driver, 0)); }))
			return;
		if (!healthy("connect", {"state 1 0 - 0", "state 2 1 - 0"}))
			return;
		if (kind == HEARTBEAT) {
			step(HEARTBEAT, [&] {
				clock_offset += larkspur::impl::HEARTBEAT_INTERVAL;
				hub->update(); // sends the heartbeat
				if (fault == DELAY) {
					// Still unanswered when the next one falls due.
					clock_offset += larkspur::impl::HEARTBEAT_INTERVAL;
					std::this_thread::sleep_for(std::chrono::milliseconds(100));
					hub->update();
				}
			});
			return;
		}
		if (kind == DISCONNECT) {
			step(DISCONNECT, [&] { ASSERT_EQ(larkspur::RES_OK, hub->disconnect()); });
			return;
		}
		if (!step(login, [&] {
			    larkspur::ResultCode r = larkspur::RES_OK;
			    if (login == LOGIN_STEAM)
				    r = hub->authenticate(larkspur::AUTH_TYPE_STEAM, &driver, ticket.data(),
				                          static_cast<uint32_t>(ticket.size()));
			    else if (login == LOGIN_XBOX)
				    r = hub->authenticate(larkspur::AUTH_TYPE_XBOX, &driver,
				                          reinterpret_cast<const unsigned char *>(xbox.data()),
				                          static_cast<uint32_t>(xbox.size()));
			    else
				    r = hub->authenticate(larkspur::AUTH_TYPE_PSN, &driver, psn.c_str());
			    ASSERT_EQ(larkspur::RES_OK, r);
		    }))
			return;
		if (!healthy("login", {"state 3 2 - 0", "user_info_needed"}))
			return;
		// The profile list is asked for by the user-info reply itself.
		if (!step(USER_INFO, [&] {
			    ASSERT_EQ(larkspur::RES_OK, hub->request_user_info("player@example.invalid", "player"));
			    unpin_if(PROFILES);
		    }))
			return;
		if (kind == PROFILES)
			return;
		if (!healthy("user info and profiles", {"list_profiles 0"}))
			return;
		if (!step(CREATE_PROFILE,
		          [&] { ASSERT_EQ(larkspur::RES_OK, hub->create_profile("hero", "starting_equipment")); }))
			return;
		if (!healthy("profile creation", {"list_profiles 1"}))
			return;
		if (!step(SELECT_PROFILE, [&] { ASSERT_EQ(larkspur::RES_OK, hub->select_profile(driver.profile_id)); }))
			return;
		if (!healthy("selection", {"state 4 3 - 0", "authenticated"}))
			return;
		if (kind == LOAD) {
			step(LOAD, [&] { data->load_entities(&driver, Driver::on_load, 0); });
		} else if (kind == COMMIT) {
			step(COMMIT, [&] {
				larkspur::Entity lantern;
				lantern.Type = "item";
				lantern.Name = "lantern";
				ASSERT_EQ(larkspur::RES_OK, data->add_entity(lantern, 0));
				int32_t transaction = 0;
				ASSERT_EQ(larkspur::RES_OK, data->commit(&driver, Driver::on_commit, &transaction));
			});
		} else if (kind == SCRIPT) {
			step(SCRIPT, [&] { game->item_server_script(0, "open_chest", nullptr, &driver, Driver::on_script); });
		} else if (kind == SCRIPT_OLD) {
			step(SCRIPT_OLD, [&] { game->item_server_script_old(0, "open_chest", nullptr, &driver, Driver::on_old); });
		}
	}();

	if (!::testing::Test::HasFatalFailure()) {
		std::vector<std::string> got(driver.events.begin() + static_cast<long>(step_start), driver.events.end());
		std::vector<std::string> want;
		for (const char *e : expected->events)
			want.push_back(with_status(e, f.status));
		bool same = got.size() == want.size();
		for (size_t i = 0; same && i < got.size(); ++i)
			same = matches(want[i], got[i]);
		std::string shown;
		for (const std::string &g : got)
			shown += "\n  " + g;
		EXPECT_TRUE(same) << "events at the faulted request:" << shown;
		// Some faults end as a healthy road would (a delay, a disconnect's
		// reply): the rule must have met the request for the row to mean it.
		if (f.members) {
			EXPECT_LE(1, fault_hits(title)) << "the fault rule met no request";
		}
		EXPECT_EQ(expected->state, hub->implementation()->state) << "the hub's state afterwards";
		for (const char *line : {expected->log, f.failure ? f.failure : ""}) {
			if (!*line)
				continue;
			const std::string pattern = with_status(line + 2, f.status);
			int found = 0;
			for (const LineLogger::Line &l : logger.lines)
				found += l.level == line[0] && matches(pattern, l.text);
			EXPECT_EQ(1, found) << "log line " << line;
		}
	}
	larkspur::Hub::destroy(hub);
	EXPECT_TRUE(allocator.clean()) << allocator.live_blocks << " blocks (" << allocator.live_bytes << " bytes) left, "
	                               << allocator.bad_frees << " bad frees";

	const std::vector<std::string> secrets = logged_secrets(title);
	secrets_seen += secrets.size();
	for (const LineLogger::Line &l : logger.lines)
		for (const std::string &s : secrets)
			EXPECT_EQ(std::string::npos, l.text.find(s)) << "a log line carries a secret: " << l.text;
}

TEST_P(FaultMatrix, EveryFault) {
	const Kind kind = GetParam();
	for (int fault = 0; fault < FAULT_COUNT; ++fault) {
		SCOPED_TRACE(std::string(KINDS[kind].name) + " x " + FAULTS[fault].name);
		run_cell(kind, static_cast<Fault>(fault));
	}
	// Only a connect sends neither a token nor a credential.
	if (kind != CONNECT) {
		EXPECT_LT(0u, secrets_seen) << "the stand-in logged no token or credential for these cells";
	}
}

// Replies of an earlier connection: a reply that comes in after the hub has
// started over (a new connect) belongs to a connection that is gone, and
// must neither end nor advance the new one. Each case delays one request of
// the first connection past the second connect.
struct LateReply {
	const char *name;
	const char *path;    // the delayed request
	const char *members; // its fault, delayed past the reconnect
};

const LateReply LATE_REPLIES[] = {
    {"connect", "/connect/", "\"action\":\"delay\",\"delay_ms\":1500,\"count\":1"},
    {"failed_connect", "/connect/", "\"action\":\"status\",\"status\":500,\"delay_ms\":1500,\"count\":1"},
    {"heartbeat_403", "/heartbeat", "\"action\":\"status\",\"status\":403,\"delay_ms\":1500,\"count\":1"},
    {"failed_login", "/authenticate/steam/", "\"action\":\"status\",\"status\":500,\"delay_ms\":1500,\"count\":1"},
    {"login", "/authenticate/steam/", "\"action\":\"delay\",\"delay_ms\":1500,\"count\":1"},
    {"failed_profiles", "/profiles", "\"action\":\"status\",\"status\":500,\"delay_ms\":1500,\"count\":1"},
    {"selection", "/profile/select/", "\"action\":\"delay\",\"delay_ms\":1500,\"count\":1"},
};

class EarlierConnection : public ::testing::TestWithParam<LateReply> {};

TEST_P(EarlierConnection, ReplyIsIgnored) {
	const LateReply &late = GetParam();
	StandinControl control;
	if (!control.running())
		FAIL() << "the backend stand-in is not running on 127.0.0.1:18440";
	const int title = title_for(KIND_COUNT, static_cast<Fault>(&late - LATE_REPLIES));
	control.clear_faults(title);
	StandinTitleControl faults(title); // drops the title's rules when the case ends
	ASSERT_TRUE(faults.add_fault(late.path, late.members));

	TrackingAllocator allocator;
	LineLogger logger;
	Driver driver;
	clock_offset = 0;
	larkspur::Hub *hub = larkspur::Hub::create(larkspur::ENV_DEV, &allocator, &logger);
	ASSERT_NE(nullptr, hub);
	hub->implementation()->clock = test_clock;
	hub->init_data_manager();
	auto pump_for = [&](int ms) {
		auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		while (std::chrono::steady_clock::now() < until) {
			hub->update();
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	};
	const std::vector<unsigned char> ticket =
	    ticket_bytes(larkspur_test::standin_ticket(larkspur_test::standin_fresh_steam_id()));
	auto login = [&] {
		return hub->authenticate(larkspur::AUTH_TYPE_STEAM, &driver, ticket.data(),
		                         static_cast<uint32_t>(ticket.size()));
	};

	// The first connection, left with the delayed request in flight.
	ASSERT_EQ(larkspur::RES_OK, hub->connect(title, &driver, 0));
	const std::string path = late.path;
	if (path != "/connect/") {
		ASSERT_TRUE(settle(hub));
		ASSERT_EQ(larkspur::STATE_CONNECTED, hub->implementation()->state);
		if (path == "/heartbeat") {
			clock_offset += larkspur::impl::HEARTBEAT_INTERVAL;
		} else {
			ASSERT_EQ(larkspur::RES_OK, login());
			if (path != "/authenticate/steam/") {
				ASSERT_TRUE(settle(hub));
				ASSERT_EQ(larkspur::RES_OK, hub->request_user_info("e", "l"));
				if (path == "/profile/select/") {
					ASSERT_TRUE(settle(hub));
					ASSERT_EQ(larkspur::RES_OK, hub->create_profile("hero", "starting_equipment"));
					ASSERT_TRUE(settle(hub));
					ASSERT_EQ(larkspur::RES_OK, hub->select_profile(driver.profile_id));
				}
			}
		}
	}
	pump_for(200);
	ASSERT_LE(1, hub->active_requests()) << "the delayed request is in flight";
	// The hub starts over: a malformed user-info reply resets it through the
	// guard whatever its state, and a new connection is made at once.
	ASSERT_TRUE(faults.add_fault("/authenticate/user/info", "\"action\":\"malformed\",\"count\":1"));
	ASSERT_EQ(larkspur::RES_OK, hub->request_user_info("e", "l"));
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (hub->implementation()->state != larkspur::STATE_INITIALIZED && std::chrono::steady_clock::now() < until)
		hub->update();
	ASSERT_EQ(larkspur::STATE_INITIALIZED, hub->implementation()->state);
	ASSERT_EQ(larkspur::RES_OK, hub->connect(title, &driver, 0));
	until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (hub->implementation()->state == larkspur::STATE_CONNECTING && std::chrono::steady_clock::now() < until)
		hub->update();
	ASSERT_EQ(larkspur::STATE_CONNECTED, hub->implementation()->state);

	// The late reply comes in on the second connection.
	const size_t before = driver.events.size();
	pump_for(1700);
	EXPECT_EQ(0, hub->active_requests());
	std::string shown;
	for (size_t i = before; i < driver.events.size(); ++i)
		shown += "\n  " + driver.events[i];
	EXPECT_EQ(before, driver.events.size()) << "the late reply reached the listeners:" << shown;
	EXPECT_EQ(larkspur::STATE_CONNECTED, hub->implementation()->state) << "the second connection survives";
	larkspur::Hub::destroy(hub);
	EXPECT_TRUE(allocator.clean());
}

INSTANTIATE_TEST_SUITE_P(Replies, EarlierConnection, ::testing::ValuesIn(LATE_REPLIES),
                         [](const ::testing::TestParamInfo<LateReply> &p) { return p.param.name; });

const Kind ALL_KINDS[] = {CONNECT,  HEARTBEAT,      DISCONNECT,     LOGIN_STEAM, LOGIN_XBOX, LOGIN_PSN, USER_INFO,
                          PROFILES, CREATE_PROFILE, SELECT_PROFILE, LOAD,        COMMIT,     SCRIPT,    SCRIPT_OLD};

INSTANTIATE_TEST_SUITE_P(Requests, FaultMatrix, ::testing::ValuesIn(ALL_KINDS),
                         [](const ::testing::TestParamInfo<Kind> &p) { return KINDS[p.param].name; });

} // namespace
