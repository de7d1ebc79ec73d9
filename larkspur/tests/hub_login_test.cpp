// The hub's login road on the recording transport: the credential paths of
// the three authentication types, every reply of login, user info, profile
// list, profile creation and selection with what both listeners are told and
// in which order, and requests that cannot be started.
#include "larkspur/tests/support/hub_fixture.h"

#include <rapidjson/document.h>

using larkspur_test::envelope;
using larkspur_test::Events;
using larkspur_test::HubTest;
using larkspur_test::state_event;

namespace {

// The tests bring a hub to a chosen state with drive_to(), answer the last recorded request with a
// canned body, and compare the events that followed. State changes and authentication calls are
// written to one shared list, events, so a single comparison checks both what was told and in
// which order. A login reply leads to user info or to the profile list, then to creation or
// selection, and the hub sends some of these requests itself while it handles the reply before.
// For that reason last_id() has to be read anew for each answer, or saved before the next request
// goes out.
const std::string PROFILE_A = "{\"ProfileId\":42,\"Name\":\"alpha\",\"Data\":\"d-a\","
                              "\"Attrs\":[{\"Key\":\"level\",\"Value\":\"3\"},{\"Key\":\"xp\",\"Value\":\"70\"}]}";
// Has no "Attrs" member, unlike PROFILE_A, so lists and selections that use it also cover a
// profile without attributes.
const std::string PROFILE_B = "{\"ProfileId\":43,\"Name\":\"beta\",\"Data\":\"\"}";

// A user_id of 0 stands for a player the server does not know yet. The token is pasted in without
// escaping, which lets a test pass JSON escapes through it: the C++ text "a\\nb" is a\nb in the
// body and a real line feed once parsed.
std::string login_body(unsigned user_id, const std::string &token = "auth-token") {
	return envelope(0, "", "{\"Token\":\"" + token + "\",\"UserId\":" + std::to_string(user_id) + "}");
}
// The list is zero or more profile objects already joined by commas; an empty string gives an
// empty array.
std::string profiles_body(const std::string &list, int code = 0, const std::string &message = "") {
	return envelope(code, message, "{\"Profiles\":[" + list + "]}");
}

// The "Data" member of a posted body, as texts.
std::map<std::string, std::string> posted_data(const larkspur_test::RecordedRequest &request) {
	// A body that does not parse, or has no "Data" object, gives an empty map, which then fails
	// the comparison in the test. Members that are not strings are left out.
	std::map<std::string, std::string> out;
	rapidjson::Document d;
	d.Parse(request.body.c_str());
	if (d.IsObject() && d.HasMember("Data") && d["Data"].IsObject())
		for (const auto &m : d["Data"].GetObject())
			if (m.value.IsString())
				out[m.name.GetString()] = m.value.GetString();
	return out;
}

// ---------------------------------------------------------------------------
// authenticate

TEST_F(HubTest, CredentialsGoIntoThePathOfTheirType) {
	static const unsigned char bytes[] = {0x0A, 0xFF};
	static const unsigned char all_digits[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00};
	struct Case {
		const char *name;
		int type;
		const unsigned char *bytes;
		uint32_t length;
		const char *code;
		const char *path;
	} cases[] = {
	    {"steam", larkspur::AUTH_TYPE_STEAM, bytes, 2, nullptr, "/authenticate/steam/0AFF"},
	    {"steam, every digit", larkspur::AUTH_TYPE_STEAM, all_digits, 9, nullptr,
	     "/authenticate/steam/0123456789ABCDEF00"},
	    {"steam, empty", larkspur::AUTH_TYPE_STEAM, bytes, 0, nullptr, "/authenticate/steam/"},
	    {"steam, null bytes", larkspur::AUTH_TYPE_STEAM, nullptr, 8, nullptr, "/authenticate/steam/"},
	    {"xbox", larkspur::AUTH_TYPE_XBOX, bytes, 2, nullptr, "/authenticate/xbox/jwt0AFF"},
	    {"psn", larkspur::AUTH_TYPE_PSN, nullptr, 0, "Ab9-._~", "/authenticate/psn/Ab9-._~"},
	    {"psn, escaped", larkspur::AUTH_TYPE_PSN, nullptr, 0, "a b/../c?d#e%\xC3\xA9",
	     "/authenticate/psn/a%20b%2F..%2Fc%3Fd%23e%25%C3%A9"},
	    {"psn, a dot segment", larkspur::AUTH_TYPE_PSN, nullptr, 0, "..", "/authenticate/psn/%2E%2E"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		drive_to(larkspur::STATE_CONNECTED);
		const larkspur::ResultCode result = c.type == larkspur::AUTH_TYPE_PSN
		                                        ? hub->authenticate(c.type, &auth, c.code)
		                                        : hub->authenticate(c.type, &auth, c.bytes, c.length);
		EXPECT_EQ(larkspur::RES_OK, result);
		EXPECT_EQ(Events{state_event(3, 2, nullptr, 0)}, events);
		EXPECT_EQ("GET", transport.last().method);
		EXPECT_EQ(auth_url(c.path), transport.last().url);
		EXPECT_EQ(impl, transport.last().context);
		EXPECT_EQ(&auth, impl->authentication_listener);
	}
}

TEST_F(HubTest, UnknownAuthenticationTypeSendsNothingAndStaysAuthenticating) {
	drive_to(larkspur::STATE_CONNECTED);
	const size_t before = sent();
	// The step to authenticating does not depend on the type, so an unknown one still answers
	// RES_OK and reports the change. With no request sent, there is no reply that could move the
	// hub on.
	EXPECT_EQ(larkspur::RES_OK, hub->authenticate(2, &auth, "x"));
	EXPECT_EQ(Events{state_event(3, 2, nullptr, 0)}, events);
	EXPECT_EQ(before, sent());
	EXPECT_EQ(larkspur::STATE_AUTHENTICATING, state());
}

TEST_F(HubTest, AuthenticateOutsideConnectedIsRefused) {
	for (int s : {larkspur::STATE_INITIALIZED, larkspur::STATE_CONNECTING, larkspur::STATE_AUTHENTICATING,
	              larkspur::STATE_AUTHENTICATED}) {
		SCOPED_TRACE(s);
		restart();
		drive_to(s);
		const size_t before = sent();
		// This recorder lives for one round of the loop. A refused call must not keep its address,
		// which the last check of the round makes sure of.
		larkspur_test::AuthRecorder other(events);
		EXPECT_EQ(larkspur::RES_INVALID_STATE, hub->authenticate(larkspur::AUTH_TYPE_PSN, &other, "code"));
		EXPECT_TRUE(events.empty());
		EXPECT_EQ(before, sent());
		EXPECT_NE(&other, impl->authentication_listener);
	}
}

// Both state changes happen inside the one authenticate() call: the step to authenticating comes
// first, then the reset to 0 with the same text and warning that a failed transfer gives in the
// login table.
TEST_F(HubTest, LoginThatCannotStartEndsAsAFailedTransfer) {
	drive_to(larkspur::STATE_CONNECTED);
	transport.fail_next_start();
	EXPECT_EQ(larkspur::RES_COMM_ERROR, hub->authenticate(larkspur::AUTH_TYPE_PSN, &auth, "code"));
	EXPECT_EQ((Events{state_event(3, 2, nullptr, 0), state_event(0, 3, "Invalid connection request", 0)}), events);
	EXPECT_TRUE(logger.has('w', "Error performing authentication request"));
}

// ---------------------------------------------------------------------------
// Login reply

TEST_F(HubTest, LoginRepliesFollowTheTable) {
	// The user id decides the way on: 0 makes the hub ask the listener for user info and send
	// nothing, 7 makes it request the profiles at once. A refusal keeps the hub in state 3, and
	// the server's code 3 reaches the listener as 4. A bad status, a failed transfer or a token
	// holding a line feed or NUL resets the hub to 0.
	struct Case {
		const char *name;
		bool success;
		int status;
		std::string body;
		int state;
		Events events;
		const char *warning; // null: none
		// A token with a control character such as LF or NUL is expected to leave no header
		// behind, since it would otherwise go out with later requests.
		const char *token;   // auth header afterwards, null: none
		const char *request; // the request sent after the reply, null: none
	} cases[] = {
	    {"new player", true, 200, login_body(0), 3, {"user info needed"}, nullptr, "auth-token", nullptr},
	    {"known player", true, 200, login_body(7), 3, {}, nullptr, "auth-token", "/profiles"},
	    {"refused",
	     true,
	     200,
	     envelope(3, "Bad ticket"),
	     3,
	     {"failed 4 \"Bad ticket\""},
	     "Error logging in: Bad ticket",
	     nullptr,
	     nullptr},
	    {"status 500",
	     true,
	     500,
	     envelope(0, ""),
	     0,
	     {state_event(0, 3, "Invalid connection request", 0)},
	     "Error performing authentication request",
	     nullptr,
	     nullptr},
	    {"transfer failed",
	     false,
	     0,
	     "",
	     0,
	     {state_event(0, 3, "Invalid connection request", 0)},
	     "Error performing authentication request",
	     nullptr,
	     nullptr},
	    {"token with LF",
	     true,
	     200,
	     login_body(7, "a\\nb"),
	     0,
	     {state_event(0, 3, "Invalid connection request", 0)},
	     "Error performing authentication request",
	     nullptr,
	     nullptr},
	    {"token with NUL",
	     true,
	     200,
	     login_body(7, "a\\u0000b"),
	     0,
	     {state_event(0, 3, "Invalid connection request", 0)},
	     "Error performing authentication request",
	     nullptr,
	     nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		drive_to(larkspur::STATE_AUTHENTICATING);
		// Saved because the reply may make the hub send another request. Comparing it with
		// last_id() afterwards shows whether one was sent.
		const int64_t login = last_id();
		answer(login, c.body, c.success, c.status);
		EXPECT_EQ(c.state, state());
		EXPECT_EQ(c.events, events);
		if (c.warning) {
			EXPECT_TRUE(logger.has('w', c.warning));
		}
		if (c.token) {
			EXPECT_EQ(c.token, transport.headers["x-lk-auth-token"]);
		} else {
			// Uses count() because operator[] would insert the header it is looking for.
			EXPECT_EQ(0u, transport.headers.count("x-lk-auth-token"));
		}
		if (c.request) {
			EXPECT_EQ(auth_url(c.request), transport.last().url);
			// The profile request already carries the new token, so the header has to be set
			// before that request starts. The connection token from the earlier connect stays
			// beside it.
			EXPECT_EQ("auth-token", transport.last().headers.at("x-lk-auth-token"));
			EXPECT_EQ("conn-token", transport.last().headers.at("x-lk-connection-token"));
		} else {
			EXPECT_EQ(login, last_id());
		}
	}
}

// A good reply can arrive after the hub has left the authenticating state. It must then change
// nothing: no token header, no event, no new state, just an error line.
TEST_F(HubTest, GoodLoginReplyOutsideAuthenticatingIsLoggedAndIgnored) {
	drive_to(larkspur::STATE_AUTHENTICATING);
	const int64_t login = last_id();
	// Moving the time on makes the hub send a request of its own, which is now the last one. That
	// is why the id of the login was saved before.
	update_at(1030);
	answer(last_id(), "", true, 403); // back to STATE_INITIALIZED
	events.clear();
	answer(login, login_body(7));
	EXPECT_TRUE(logger.has('e', "Received authentication reply but Hub is not in STATE_AUTHENTICATING"));
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(0u, transport.headers.count("x-lk-auth-token"));
	EXPECT_EQ(larkspur::STATE_INITIALIZED, state());
}

// A refused login cannot simply be tried again, as the hub is still in STATE_AUTHENTICATING and
// authenticate() wants STATE_CONNECTED. The way back is to disconnect, have that answered, and
// connect anew.
TEST_F(HubTest, RefusedLoginStaysAuthenticatingUntilTheConnectionEnds) {
	drive_to(larkspur::STATE_AUTHENTICATING);
	answer(last_id(), envelope(4, "no"));
	EXPECT_EQ(larkspur::RES_INVALID_STATE, hub->authenticate(larkspur::AUTH_TYPE_PSN, &auth, "again"));
	ASSERT_EQ(larkspur::RES_OK, hub->disconnect());
	answer(last_id(), "");
	events.clear();
	connect_ok();
	EXPECT_EQ(larkspur::RES_OK, hub->authenticate(larkspur::AUTH_TYPE_PSN, &auth, "again"));
}

// ---------------------------------------------------------------------------
// User info

TEST_F(HubTest, UserInfoPostsEmailAndLoginThenAsksForTheProfiles) {
	drive_to(larkspur::STATE_AUTHENTICATING);
	// The listener answers from inside the login reply, so the user info request has been sent by
	// the time answer() returns.
	auth.on_user_info = [&] { EXPECT_EQ(larkspur::RES_OK, hub->request_user_info("A", "B")); };
	answer(last_id(), login_body(0));
	const larkspur_test::RecordedRequest &post = transport.last();
	EXPECT_EQ("POST", post.method);
	EXPECT_EQ(auth_url("/authenticate/user/info"), post.url);
	EXPECT_EQ("application/json", post.content_type);
	EXPECT_EQ((std::map<std::string, std::string>{{"Email", "A"}, {"Login", "B"}}), posted_data(post));
	EXPECT_EQ("auth-token", post.headers.at("x-lk-auth-token"));

	events.clear();
	answer(post.id, envelope(0, ""), true, 500); // the status of this reply is not read
	EXPECT_EQ(auth_url("/profiles"), transport.last().url);
	EXPECT_TRUE(events.empty());
}

// The request is accepted while the login reply is still outstanding: the state alone counts. On
// refusal the listener hears the server's own code and text before the state listener hears of the
// reset, so it still learns the reason first.
TEST_F(HubTest, RefusedUserInfoFailsTheLoginFirstThenResets) {
	drive_to(larkspur::STATE_AUTHENTICATING);
	ASSERT_EQ(larkspur::RES_OK, hub->request_user_info("a@b", "a"));
	answer(last_id(), envelope(5, "Taken"));
	EXPECT_EQ((Events{"failed 5 \"Taken\"", state_event(0, 3, nullptr, 0)}), events);
}

// As its failed transfer ends, and as visibly: the guard reads its empty
// reply, and no profile list is asked for.
TEST_F(HubTest, UserInfoThatCannotStartResetsThroughTheGuard) {
	drive_to(larkspur::STATE_AUTHENTICATING);
	const size_t before = sent();
	transport.fail_next_start();
	EXPECT_EQ(larkspur::RES_COMM_ERROR, hub->request_user_info("a", "b"));
	EXPECT_EQ(Events{state_event(0, 3, nullptr, 0)}, events);
	EXPECT_TRUE(
	    logger.has('e', "Caught LarkspurInvalidArgument, probably broken JSON: invalid json, missing result data"));
	EXPECT_EQ(1, logger.count);
	EXPECT_EQ(before, sent());
}

// ---------------------------------------------------------------------------
// Profile list and creation

TEST_F(HubTest, ProfileRepliesFollowTheTable) {
	// List and creation treat a refusal differently. A refused list is reported as a failure with
	// code and text and resets the hub; a refused creation reaches the listener as an empty
	// profile list, without code or text and without a reset. A bad status or a failed transfer
	// resets the hub in both cases.
	struct Case {
		const char *name;
		bool created; // the reply of create_profile, else of the profile list
		bool success;
		int status;
		std::string body;
		Events events;
		// The number in brackets is the HTTP status, and 0 where the transfer itself failed.
		const char *warning;
	} cases[] = {
	    {"list",
	     false,
	     true,
	     200,
	     profiles_body(PROFILE_A + "," + PROFILE_B),
	     {"profiles [42 alpha, 43 beta]"},
	     nullptr},
	    {"empty list", false, true, 200, profiles_body(""), {"profiles []"}, nullptr},
	    {"list refused",
	     false,
	     true,
	     200,
	     profiles_body("", 9, "Locked"),
	     {"failed 9 \"Locked\"", state_event(0, 3, nullptr, 0)},
	     nullptr},
	    {"list status 500",
	     false,
	     true,
	     500,
	     profiles_body(PROFILE_A),
	     {state_event(0, 3, "Invalid request", 0)},
	     "Error fetching user profiles (500)"},
	    {"list transfer failed",
	     false,
	     false,
	     0,
	     "",
	     {state_event(0, 3, "Invalid request", 0)},
	     "Error fetching user profiles (0)"},
	    {"created", true, true, 200, profiles_body(PROFILE_B), {"profiles [43 beta]"}, nullptr},
	    {"created, refused", true, true, 200, profiles_body("", 9, "Full"), {"profiles []"}, nullptr},
	    {"created status 503",
	     true,
	     true,
	     503,
	     "",
	     {state_event(0, 3, "Error creating profile", 0)},
	     "Error creating user profile (503)"},
	    {"created transfer failed",
	     true,
	     false,
	     0,
	     "",
	     {state_event(0, 3, "Error creating profile", 0)},
	     "Error creating user profile (0)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		drive_to(larkspur::STATE_AUTHENTICATING);
		if (c.created) {
			// Called without answering the login first, so the request answered below is the
			// creation and not a profile list.
			ASSERT_EQ(larkspur::RES_OK, hub->create_profile("hero", "starting_equipment"));
			const larkspur_test::RecordedRequest &post = transport.last();
			EXPECT_EQ("POST", post.method);
			EXPECT_EQ(auth_url("/profiletemplate"), post.url);
			EXPECT_EQ("application/json", post.content_type);
			EXPECT_EQ((std::map<std::string, std::string>{{"Name", "hero"}, {"Template", "starting_equipment"}}),
			          posted_data(post));
		} else {
			// A known player makes the hub fetch the list by itself. The URL check after it makes
			// sure that the next answer goes to that request.
			answer(last_id(), login_body(7));
			ASSERT_EQ(auth_url("/profiles"), transport.last().url);
		}
		answer(last_id(), c.body, c.success, c.status);
		EXPECT_EQ(c.events, events);
		if (c.warning) {
			EXPECT_TRUE(logger.has('w', c.warning));
		}
	}
}

TEST_F(HubTest, ProfileRequestsThatCannotStartEndAsFailedTransfers) {
	drive_to(larkspur::STATE_AUTHENTICATING);
	// Set before the login is answered, so the request that fails is the profile list the hub
	// starts while it handles that reply. No caller is there to receive a result code, so the
	// event and the warning are the signs of it.
	transport.fail_next_start();
	answer(last_id(), login_body(7));
	EXPECT_EQ(Events{state_event(0, 3, "Invalid request", 0)}, events);
	EXPECT_TRUE(logger.has('w', "Error fetching user profiles (0)"));

	// The failure has put the hub back to state 0, so each further request needs a new hub driven
	// to authenticating.
	restart();
	drive_to(larkspur::STATE_AUTHENTICATING);
	transport.fail_next_start();
	EXPECT_EQ(larkspur::RES_COMM_ERROR, hub->create_profile("n", "t"));
	EXPECT_EQ(Events{state_event(0, 3, "Error creating profile", 0)}, events);
	EXPECT_TRUE(logger.has('w', "Error creating user profile (0)"));

	restart();
	drive_to(larkspur::STATE_AUTHENTICATING);
	transport.fail_next_start();
	EXPECT_EQ(larkspur::RES_COMM_ERROR, hub->select_profile(1));
	EXPECT_EQ(Events{state_event(0, 3, "Invalid response", 0)}, events);
	EXPECT_TRUE(logger.has('w', "Error setting user profile"));
}

// ---------------------------------------------------------------------------
// Selection

TEST_F(HubTest, SelectionCopiesTheProfileThenTellsStateBeforeAuthenticated) {
	drive_to(larkspur::STATE_AUTHENTICATING);
	// Held across the reply on purpose: the checks below read through the same reference, so the
	// selection must fill this object in place.
	larkspur::Profile &profile = *hub->data_manager()->profile();
	// An attribute the reply does not name. The later size check of 2 fails if the new attributes
	// are merged into the old ones instead of replacing them.
	profile.attributes[larkspur::string("old")] = "gone";
	ASSERT_EQ(larkspur::RES_OK, hub->select_profile(42));
	EXPECT_EQ(auth_url("/profile/select/42"), transport.last().url);
	answer(last_id(), envelope(0, "", "{\"Profile\":" + PROFILE_A + "}"));
	// The state is reported before the listener hears "authenticated", so a listener that asks the
	// hub at that point finds it in state 4.
	EXPECT_EQ((Events{state_event(4, 3, nullptr, 0), "authenticated"}), events);
	EXPECT_EQ(42, profile.ProfileId);
	EXPECT_EQ("alpha", profile.Name);
	EXPECT_EQ("d-a", profile.Data);
	ASSERT_EQ(2u, profile.attributes.size());
	EXPECT_EQ("3", profile.attributes.at(larkspur::string("level")));
	EXPECT_EQ("70", profile.attributes.at(larkspur::string("xp")));
	EXPECT_EQ(42, hub->data_manager()->profile_id());
}

TEST_F(HubTest, SelectRepliesFollowTheTable) {
	struct Case {
		const char *name;
		// The three starting states show that select_profile() is not bound to authenticating: it
		// is also accepted when merely connected, and again once authenticated. The old state in
		// the expected event follows from it.
		int from;
		// Signed and sent as it is: -5 ends up in the path as "/profile/select/-5".
		int32_t id;
		bool success;
		int status;
		std::string body;
		// A refusal tells the listener first and then resets with a text. A bad status or failed
		// transfer gives just the reset, even for a hub that was already authenticated.
		Events events;
		const char *warning;
	} cases[] = {
	    {"selected without a login",
	     larkspur::STATE_CONNECTED,
	     -5,
	     true,
	     200,
	     envelope(0, "", "{\"Profile\":" + PROFILE_B + "}"),
	     {state_event(4, 2, nullptr, 0)}, // no login, so no authentication listener to tell
	     nullptr},
	    {"refused",
	     larkspur::STATE_AUTHENTICATING,
	     1,
	     true,
	     200,
	     envelope(6, "Not yours"),
	     {"failed 6 \"Not yours\"", state_event(0, 3, "Error selecting profile", 0)},
	     nullptr},
	    {"status 500",
	     larkspur::STATE_AUTHENTICATING,
	     1,
	     true,
	     500,
	     "",
	     {state_event(0, 3, "Invalid response", 0)},
	     "Error setting user profile"},
	    {"transfer failed",
	     larkspur::STATE_AUTHENTICATED,
	     1,
	     false,
	     0,
	     "",
	     {state_event(0, 4, "Invalid response", 0)},
	     "Error setting user profile"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		drive_to(c.from);
		ASSERT_EQ(larkspur::RES_OK, hub->select_profile(c.id));
		EXPECT_EQ(auth_url("/profile/select/" + std::to_string(c.id)), transport.last().url);
		answer(last_id(), c.body, c.success, c.status);
		EXPECT_EQ(c.events, events);
		if (c.warning) {
			EXPECT_TRUE(logger.has('w', c.warning));
		}
	}
}

TEST_F(HubTest, SelectionWithoutADataManagerStillAuthenticates) {
	destroy_hub();
	// A failed ASSERT inside a helper leaves the helper but not the test; this macro ends the test
	// as well, before the hub pointer is used.
	ASSERT_NO_FATAL_FAILURE(create_hub(&allocator));
	ASSERT_EQ(nullptr, hub->data_manager());
	ASSERT_EQ(nullptr, larkspur::get_data_manager());
	// The new hub starts from the beginning, so it is connected and logged in by hand before a
	// profile can be selected.
	connect_ok();
	authenticate_steam();
	ASSERT_EQ(larkspur::RES_OK, hub->select_profile(42));
	answer(last_id(), envelope(0, "", "{\"Profile\":" + PROFILE_A + "}"));
	// The same two events as with a data manager: there is no place to copy the profile to, but
	// the login still completes.
	EXPECT_EQ((Events{state_event(4, 3, nullptr, 0), "authenticated"}), events);
}

// The road a caller drives from the listener: new player, user info, no
// profile, one created, selected.
TEST_F(HubTest, WholeRoadDrivenFromTheListener) {
	drive_to(larkspur::STATE_CONNECTED);
	// The listeners send the next request from within the reply to the one before, so each
	// last_id() below names the request that the previous answer set off.
	auth.on_user_info = [&] { hub->request_user_info("sid", "sid"); };
	// Runs twice on this road. The first list is empty and leads to a creation; the reply to that
	// brings one profile, which is selected. With two or more it would do nothing.
	auth.on_profiles = [&](const larkspur::vector<larkspur::Profile> &profiles) {
		if (profiles.empty())
			hub->create_profile("sid", "starting_equipment");
		else if (profiles.size() == 1)
			hub->select_profile(profiles[0].ProfileId);
	};
	static const unsigned char ticket[] = {1, 2, 3};
	// The bytes 1, 2, 3 show up in the list of paths below as 010203.
	ASSERT_EQ(larkspur::RES_OK, hub->authenticate(larkspur::AUTH_TYPE_STEAM, &auth, ticket, 3u));
	answer(last_id(), login_body(0));
	answer(last_id(), envelope(0, ""));
	answer(last_id(), profiles_body(""));
	answer(last_id(), profiles_body(PROFILE_A));
	answer(last_id(), envelope(0, "", "{\"Profile\":" + PROFILE_A + "}"));
	EXPECT_EQ((Events{state_event(3, 2, nullptr, 0), "user info needed", "profiles []", "profiles [42 alpha]",
	                  state_event(4, 3, nullptr, 0), "authenticated"}),
	          events);
	// The transport keeps its requests from the start, so the connect sent by drive_to() is part
	// of the list although its events are not. Cutting off the base URL by its length leaves the
	// bare path.
	std::vector<std::string> paths;
	for (const auto &r : transport.requests)
		paths.push_back(r.method + " " + r.url.substr(strlen(larkspur::get_auth_url())));
	EXPECT_EQ(
	    (std::vector<std::string>{"GET /connect/7/1", "GET /authenticate/steam/010203", "POST /authenticate/user/info",
	                              "GET /profiles", "POST /profiletemplate", "GET /profile/select/42"}),
	    paths);
}

} // namespace
