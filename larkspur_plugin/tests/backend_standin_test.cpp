// The backend object and the Session against the local backend stand-in over
// real TLS, with the Steam stand-in's tickets: a new player's whole road
// (connect, Steam login, user info, a profile made from the template and
// selected, load, commit, item scripts), a refused title and a reconnect.
// Each test uses a title and a Steam id of its own.
#include <httplib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "larkspur_plugin/tests/plugin_fixture.h"
#include "platform/crypto/md5.h"

namespace plugin_test {
namespace {

using namespace larkspur;

struct StandinTest : PluginTest {
	Backend *backend = nullptr;
	lp::Session *session = nullptr;
	httplib::Client control{"127.0.0.1", 18440};

	// Without the stand-in the test fails: ctest starts it for this test.
	void SetUp() override {
		PluginTest::SetUp();
		control.set_connection_timeout(2, 0);
		auto health = control.Get("/control/health");
		ASSERT_TRUE(health && health->status == 200) << "the backend stand-in is not running on 127.0.0.1:18440";
	}
	void start(int title, uint64_t steam_id) {
		steam_standin::set_steam_id(steam_id);
		backend = lp::make_plugin_object<Backend>(title, int(ENV_DEV), lp::plugin_state().allocator_api, nullptr);
		ASSERT_NE(backend, nullptr);
		session = lp::make_plugin_object<lp::Session>(backend->hub());
		ASSERT_NE(session, nullptr);
	}
	void TearDown() override {
		lp::dispose_plugin_object(session);
		if (backend)
			backend->shutdown();
		lp::dispose_plugin_object(backend);
		PluginTest::TearDown();
	}
	/// Pumps Backend::update (and the Steam dispatch, as the engine's frame
	/// does) until done holds or 20 seconds pass.
	bool pump_until(const std::function<bool()> &done) {
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (!done()) {
			if (std::chrono::steady_clock::now() > until)
				return false;
			SteamAPI_RunCallbacks();
			backend->update();
			usleep(2000);
		}
		return true;
	}
	bool reach(ConnectionState state) {
		return pump_until([&] { return backend->state() == state; });
	}
	void connect() {
		ASSERT_EQ(backend->connect(), RES_OK);
		ASSERT_TRUE(reach(CONNECTION_CONNECTED)) << "state " << backend->state();
	}
	void log_in() {
		connect();
		ASSERT_EQ(backend->request_steam_ticket(), 0);
		EXPECT_EQ(backend->state(), CONNECTION_WAITING_AUTH_TICKET);
		ASSERT_TRUE(reach(CONNECTION_AUTHENTICATED)) << "state " << backend->state();
	}
};

TEST_F(StandinTest, ANewPlayerLogsInWithANewProfileAndUsesIt) {
	ASSERT_NO_FATAL_FAILURE(start(7301, 76561197960287301ull));
	log_in();
	EXPECT_TRUE(backend->new_profile_created());
	EXPECT_EQ(backend->get_error().reason, lp::ERR_OK);

	backend->load_entities();
	ASSERT_TRUE(reach(CONNECTION_ENTITIES_LOADED));
	uint32_t sword = 0;
	for (const Entity &e : backend->get_entities())
		if (e.Name == "sword_iron")
			sword = uint32_t(e.EntityId);
	ASSERT_NE(sword, 0u);
	char traits[TRAITS_BYTES];
	ASSERT_EQ(backend->get_traits("traits", sword, traits), 0);
	EXPECT_STREQ(traits, "sharp");

	// A commit: waiting until its reply, then a success reported once, and
	// the awarded item has its server id.
	backend->award_item("potion_mana");
	uint32_t id = 0;
	ASSERT_EQ(backend->commit(&id), RES_OK);
	EXPECT_EQ(backend->query_commit(id), COMMIT_WAITING);
	CommitState state = COMMIT_WAITING;
	ASSERT_TRUE(pump_until([&] { return (state = backend->query_commit(id)) != COMMIT_WAITING; }));
	EXPECT_EQ(state, COMMIT_SUCCESS);
	EXPECT_EQ(backend->query_commit(id), COMMIT_WAITING);
	EXPECT_NE(backend->get_entities().back().EntityId, 0u);

	// The hashed id is the MD5 of "<ProfileId>:<Name>", the Name being the
	// Steam id text the profile was made with.
	char hashed[64];
	ASSERT_EQ(backend->get_hashed_profile_id(hashed, sizeof hashed), 0);
	char steam_hex[17];
	snprintf(steam_hex, sizeof steam_hex, "%016llx", 76561197960287301ull);
	std::string text = std::to_string(backend->hub()->data_manager()->profile_id()) + ":steam id" + steam_hex;
	uint8_t digest[crypto::MD5_DIGEST_BYTES];
	ASSERT_EQ(crypto::md5(text.data(), text.size(), digest), crypto::MD5_OK);
	char expected[33];
	for (size_t i = 0; i < crypto::MD5_DIGEST_BYTES; ++i)
		snprintf(expected + 2 * i, 3, "%02x", digest[i]);
	EXPECT_STREQ(hashed, expected);
}

TEST_F(StandinTest, ItemScriptResultsArePolledOnce) {
	ASSERT_NO_FATAL_FAILURE(start(7302, 76561197960287302ull));
	log_in();
	message::ParamMap params;
	params.emplace("count", "2");
	ASSERT_EQ(session->item_server_script("open_chest", &params), RES_OK);
	larkspur::vector<Entity> items;
	message::ParamMap out;
	lp::ErrorInfo error = lp::no_error();
	ASSERT_TRUE(pump_until([&] { return session->poll_item_server(&items, &out, &error); }));
	EXPECT_EQ(error.reason, lp::ERR_OK);
	ASSERT_EQ(items.size(), 2u);
	EXPECT_EQ(items[0].Name, "chest_reward");
	EXPECT_FALSE(session->poll_item_server(&items, &out, &error));

	message::ParamMap failing;
	failing.emplace("code", "3");
	failing.emplace("message", "no loot today");
	ASSERT_EQ(session->item_server_script_old("fail_with_code", &failing), RES_OK);
	ASSERT_TRUE(pump_until([&] { return session->poll_item_server_old(&items, &out, &error); }));
	EXPECT_EQ(error.reason, lp::ERR_UNKNOWN);
	EXPECT_STREQ(error.details, "ItemServer failed creating loot [3]: no loot today");
}

TEST_F(StandinTest, ADisabledTitleIsReportedOnceThroughGetError) {
	ASSERT_NO_FATAL_FAILURE(start(7303, 76561197960287303ull));
	auto set = control.Post("/control/titles", R"({"title":7303,"disabled":true,"message":"Title 7303 is off"})",
	                        "application/json");
	ASSERT_TRUE(set && set->status == 200);
	ASSERT_EQ(backend->connect(), RES_OK);
	ASSERT_TRUE(pump_until([&] { return backend->state() == CONNECTION_INITIALIZED; }));
	lp::ErrorInfo e = backend->get_error();
	EXPECT_EQ(e.reason, lp::ERR_TITLE_ID_DISABLED);
	EXPECT_STREQ(e.details, "Title 7303 is off");
	EXPECT_EQ(backend->get_error().reason, lp::ERR_OK);
	control.Post("/control/titles", R"({"title":7303,"disabled":false})", "application/json");
}

TEST_F(StandinTest, AReconnectAfterALoginIsConnectedAgain) {
	ASSERT_NO_FATAL_FAILURE(start(7304, 76561197960287304ull));
	log_in();
	EXPECT_TRUE(backend->new_profile_created());
	ASSERT_EQ(backend->disconnect(), RES_OK);
	ASSERT_TRUE(reach(CONNECTION_INITIALIZED));
	connect();
	EXPECT_EQ(backend->state(), CONNECTION_CONNECTED);
	// The second login of a known player selects its one profile.
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	ASSERT_TRUE(reach(CONNECTION_AUTHENTICATED));
	EXPECT_FALSE(backend->new_profile_created());
}

} // namespace
} // namespace plugin_test
