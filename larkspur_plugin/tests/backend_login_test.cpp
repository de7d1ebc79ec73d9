// larkspur::Backend's connection and login on the recording transport and
// the Steam stand-in: the state scripts see, the Steam ticket checks, the
// profile choice and the order in which errors are handed out.
#include <string.h>

#include "larkspur_plugin/tests/plugin_fixture.h"

namespace plugin_test {
namespace {

using namespace larkspur;
using lp::ErrorInfo;

// The default Steam id of the stand-in, 0x0110000100000001, as the backend
// object writes it.
const char *const STEAM_ID_TEXT = "steam id0110000100000001";
// Used bare as the reply to a selection and wrapped in brackets as a list of one profile.
const char *const HERO = R"({"ProfileId":3,"Name":"hero","Data":"","Attrs":[]})";

void expect_error(const ErrorInfo &e, int reason, const std::string &details) {
	EXPECT_EQ(e.reason, reason);
	EXPECT_EQ(std::string(e.details), details);
}

// While alive, the plug-in allocator refuses the one block numbered refused
// (from 0, counted from construction; -1 refuses none) and counts the rest.
// The library's allocator, an engine allocator of its own, is left alone.
class RefuseOnePluginBlock {
  public:
	explicit RefuseOnePluginBlock(long refused) : m_kept(lp::plugin_state().allocator), m_api(*m_kept.api) {
		s_real = m_kept.api;
		s_calls = 0;
		s_refused = refused;
		m_api.allocate = [](engine::AllocatorObject *allocator, size_t size, size_t alignment) -> void * {
			return s_calls++ == s_refused ? nullptr : s_real->allocate(allocator, size, alignment);
		};
		lp::plugin_state().allocator.api = &m_api;
	}
	~RefuseOnePluginBlock() { lp::plugin_state().allocator = m_kept; }
	RefuseOnePluginBlock(const RefuseOnePluginBlock &) = delete;
	RefuseOnePluginBlock &operator=(const RefuseOnePluginBlock &) = delete;
	/// Blocks asked for so far, the refused one included.
	static long calls() { return s_calls; }

  private:
	static engine::EngineAllocatorApi *s_real;
	static long s_calls;
	static long s_refused;
	lp::PluginAllocator m_kept;
	engine::EngineAllocatorApi m_api;
};
engine::EngineAllocatorApi *RefuseOnePluginBlock::s_real = nullptr;
long RefuseOnePluginBlock::s_calls = 0;
long RefuseOnePluginBlock::s_refused = -1;

TEST_F(BackendTest, StateMapsEveryHubState) {
	struct {
		int hub_state;
		bool ticket_awaited;
		bool ticket_held;
		bool entities_loaded;
		ConnectionState expected;
	} cases[] = {
	    {STATE_INITIALIZED, true, true, true, CONNECTION_INITIALIZED},
	    {STATE_CONNECTING, true, true, false, CONNECTION_CONNECTING},
	    {STATE_CONNECTED, false, false, false, CONNECTION_CONNECTED},
	    {STATE_CONNECTED, false, true, false, CONNECTION_CONNECTED},
	    {STATE_CONNECTED, true, true, false, CONNECTION_WAITING_AUTH_TICKET},
	    {STATE_CONNECTED, true, false, false, CONNECTION_CONNECTED},
	    {STATE_AUTHENTICATING, true, true, false, CONNECTION_AUTHENTICATING},
	    {STATE_AUTHENTICATED, false, true, false, CONNECTION_AUTHENTICATED},
	    {STATE_AUTHENTICATED, false, true, true, CONNECTION_ENTITIES_LOADED},
	    {STATE_DISCONNECTING, false, false, false, CONNECTION_DISCONNECTING},
	    {6, false, false, false, CONNECTION_ERROR},
	    {-1, false, false, false, CONNECTION_ERROR},
	};
	for (const auto &c : cases) {
		backend->connection_listener.state = c.hub_state;
		backend->connection_listener.ticket_awaited = c.ticket_awaited;
		backend->ticket_handle = c.ticket_held ? 1 : k_HAuthTicketInvalid;
		backend->entities_loaded = c.entities_loaded;
		EXPECT_EQ(backend->state(), c.expected)
		    << "hub state " << c.hub_state << (c.ticket_awaited ? ", awaited" : "") << (c.ticket_held ? ", held" : "");
	}
	backend->ticket_handle = k_HAuthTicketInvalid;
}

// Walks the states in the order a script sees them, then goes round a second time to show what is
// kept across a disconnect and what is not.
TEST_F(BackendTest, StateFollowsAWholeLoginAndAReconnect) {
	EXPECT_EQ(backend->state(), CONNECTION_INITIALIZED);
	ASSERT_EQ(backend->connect(), RES_OK);
	EXPECT_EQ(backend->state(), CONNECTION_CONNECTING);
	EXPECT_EQ(path_of(transport.last()), "/connect/4711/1");
	answer(R"({"Result":{"Code":0,"Message":""},"Data":{"Token":"c1"}})");
	EXPECT_EQ(backend->state(), CONNECTION_CONNECTED);

	// A failed ticket response leaves the wait as it was.
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	EXPECT_EQ(backend->state(), CONNECTION_WAITING_AUTH_TICKET);
	// The result is set before the callbacks run, because that is when the waiting response is
	// delivered with it.
	steam_standin::set_ticket_result(k_EResultFail);
	SteamAPI_RunCallbacks();
	EXPECT_EQ(backend->state(), CONNECTION_WAITING_AUTH_TICKET);
	// Taking the error here also clears it, so the rest of the login starts without one.
	EXPECT_EQ(backend->get_error().reason, lp::ERR_AUTH);

	// Must be put back before the next ticket request, or that response would fail as well.
	steam_standin::set_ticket_result(k_EResultOK);
	log_in_to_profiles(std::string("[") + HERO + "]");
	answer_selected(HERO);
	EXPECT_EQ(backend->state(), CONNECTION_AUTHENTICATED);
	load("[]");
	EXPECT_EQ(backend->state(), CONNECTION_ENTITIES_LOADED);

	// The connection goes; a new one is connected, not waiting for a ticket,
	// although the login's ticket is still held.
	ASSERT_EQ(backend->disconnect(), RES_OK);
	answer("");
	EXPECT_EQ(backend->state(), CONNECTION_INITIALIZED);
	EXPECT_NE(backend->ticket_handle, k_HAuthTicketInvalid);
	// Without the reset of the wait, this new connection would read as waiting for a ticket again.
	connect();
	EXPECT_EQ(backend->state(), CONNECTION_CONNECTED);

	// Entities loaded once count for every later login.
	log_in_to_profiles(std::string("[") + HERO + "]");
	answer_selected(HERO);
	EXPECT_EQ(backend->state(), CONNECTION_ENTITIES_LOADED);
}

TEST_F(BackendTest, ALostConnectionWhileWaitingForTheTicketEndsTheWait) {
	connect();
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	EXPECT_EQ(backend->state(), CONNECTION_WAITING_AUTH_TICKET);
	// The new state is the first argument and the old one the second: the connection drops, then a
	// reconnect succeeds. The listener is called directly, so only its own record of the state
	// changes, which is what state() reads.
	backend->connection_listener.on_state_changed(STATE_INITIALIZED, STATE_CONNECTED, "Lost authorization", 18);
	backend->connection_listener.on_state_changed(STATE_CONNECTED, STATE_CONNECTING, nullptr, 0);
	EXPECT_EQ(backend->state(), CONNECTION_CONNECTED);
}

// A second request that Steam refuses drops the handle of the first ticket,
// whose response is then not taken: the wait ends with it instead of reading
// CONNECTION_WAITING_AUTH_TICKET for as long as the connection lasts.
TEST_F(BackendTest, ARefusedTicketRequestEndsTheWait) {
	connect();
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	EXPECT_EQ(backend->state(), CONNECTION_WAITING_AUTH_TICKET);
	steam_standin::refuse_tickets(true);
	EXPECT_EQ(backend->request_steam_ticket(), 1);
	EXPECT_EQ(backend->ticket_handle, k_HAuthTicketInvalid);
	EXPECT_EQ(backend->state(), CONNECTION_CONNECTED);
	SteamAPI_RunCallbacks();
	EXPECT_EQ(backend->state(), CONNECTION_CONNECTED) << "the first ticket's response is not the held one";
	EXPECT_EQ(transport.requests.size(), 1u) << "no login with the dropped ticket";
	EXPECT_EQ(backend->get_error().reason, lp::ERR_OK);

	// A ticket granted later is awaited again and logs in.
	steam_standin::refuse_tickets(false);
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	EXPECT_EQ(backend->state(), CONNECTION_WAITING_AUTH_TICKET);
	SteamAPI_RunCallbacks();
	EXPECT_EQ(backend->state(), CONNECTION_AUTHENTICATING);
}

// Both calls are refused outside their proper state: a disconnect before any connection, and a
// second connect or a disconnect while the first connect still waits for its reply.
TEST_F(BackendTest, ConnectAndDisconnectPassTheHubsResultsOn) {
	EXPECT_EQ(backend->disconnect(), RES_INVALID_STATE);
	EXPECT_EQ(backend->connect(), RES_OK);
	EXPECT_EQ(backend->connect(), RES_INVALID_STATE);
	EXPECT_EQ(backend->disconnect(), RES_INVALID_STATE);
}

TEST_F(BackendTest, TicketIsHandedToTheHubAsUpperCaseHex) {
	connect();
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	// The one request is the connect. The ticket goes out only from the response handler, which
	// runs inside SteamAPI_RunCallbacks.
	EXPECT_TRUE(transport.requests.size() == 1) << "nothing is sent before Steam answers";
	SteamAPI_RunCallbacks();
	std::string path = path_of(transport.last());
	// Compares only the beginning of the ticket; the size check after it covers the rest, at two
	// hex digits for each ticket byte.
	const std::string prefix = "/authenticate/steam/4C4B53540100000001001001";
	EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
	EXPECT_EQ(path.size(), strlen("/authenticate/steam/") + 2 * steam_standin::TICKET_BYTES);
	// The search starts after the fixed part of the path, which has lower-case letters of its own.
	EXPECT_EQ(path.find_first_of("abcdef", strlen("/authenticate/steam/")), std::string::npos) << path;
}

TEST_F(BackendTest, ATicketLengthBeyondTheBufferIsCutToIt) {
	connect();
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	// Set after the request, since Steam writes the length during it, and before the callbacks,
	// where the handler reads it. 100000 is cut to STEAM_TICKET_BYTES, so the path has two digits
	// for each of those bytes.
	backend->ticket_length = 100000;
	SteamAPI_RunCallbacks();
	EXPECT_EQ(path_of(transport.last()).size(), strlen("/authenticate/steam/") + 2 * STEAM_TICKET_BYTES);
}

TEST_F(BackendTest, TicketRequestWithoutSteamOrWithoutATicketFails) {
	struct {
		const char *what;
		bool running;
		bool refuse;
		const char *warning;
	} cases[] = {
	    {"not running", false, false, "Steam not initialized"},
	    {"refused", true, true, "Error fetching steam ticket"},
	};
	// Both switches are set in every pass, so the second row has Steam running again after the
	// first turned it off.
	for (const auto &c : cases) {
		steam_standin::set_running(c.running);
		steam_standin::refuse_tickets(c.refuse);
		test_engine::clear_logs();
		EXPECT_EQ(backend->request_steam_ticket(), 1) << c.what;
		EXPECT_EQ(plugin_lines("warning", c.warning), 1u) << c.what;
		EXPECT_EQ(backend->ticket_handle, k_HAuthTicketInvalid) << c.what;
		EXPECT_EQ(backend->get_error().reason, lp::ERR_OK) << c.what << ": the Lua layer reports the code";
	}
}

// Calls the handler directly with made-up responses and takes them through its checks in order:
// handle match, valid handle, Steam's result, the hub's answer.
TEST_F(BackendTest, TicketResponseChecks) {
	connect();
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	HAuthTicket held = backend->ticket_handle;

	// Another ticket's response changes nothing.
	GetAuthSessionTicketResponse_t other = {held + 1, k_EResultOK};
	backend->on_auth_session_ticket_response(&other);
	EXPECT_EQ(backend->get_error().reason, lp::ERR_OK);
	EXPECT_EQ(transport.requests.size(), 1u);

	// The handle matches, so the result is looked at; its number, 5, ends the details.
	GetAuthSessionTicketResponse_t failed = {held, 5};
	backend->on_auth_session_ticket_response(&failed);
	expect_error(backend->get_error(), lp::ERR_AUTH,
	             "GetAuthSessionTicketResponse_t error (response->m_eResult != k_EResultOK) 5");

	// The held handle has to be invalid too: otherwise the response would fail the handle match
	// and be dropped without reaching the check tested here.
	backend->ticket_handle = k_HAuthTicketInvalid;
	GetAuthSessionTicketResponse_t none = {k_HAuthTicketInvalid, k_EResultOK};
	backend->on_auth_session_ticket_response(&none);
	expect_error(backend->get_error(), lp::ERR_AUTH,
	             "GetAuthSessionTicketResponse_t error (response->m_hAuthTicket != k_HAuthTicketInvalid)");
	// Still just the connect request: none of the three responses led to a login attempt.
	EXPECT_EQ(transport.requests.size(), 1u);

	// A good response while the hub is not connected: the hub refuses it.
	backend->ticket_handle = held;
	ASSERT_EQ(backend->disconnect(), RES_OK);
	answer("");
	GetAuthSessionTicketResponse_t good = {held, k_EResultOK};
	backend->on_auth_session_ticket_response(&good);
	// The number is the hub's own result code, passed on in the text.
	expect_error(backend->get_error(), lp::ERR_AUTH, "Steam auth, error code: 2");
}

// A ticket request does not involve the hub, so no connection is made here. The second request
// overwrites ticket_handle, and the first ticket can no longer be cancelled through it.
TEST_F(BackendTest, ANewTicketRequestKeepsTheHeldTicket) {
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	EXPECT_EQ(steam_standin::stats().held, 2u);
	destroy_backend();
	EXPECT_EQ(steam_standin::stats().held, 1u) << "only the handle held last is cancelled at shutdown";
	EXPECT_EQ(steam_standin::stats().callbacks, 0u);
}

TEST_F(BackendTest, ShutdownCancelsTheTicketAndDisconnects) {
	connect();
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	ASSERT_EQ(steam_standin::stats().callbacks, 1u);
	// Shutdown cancels the ticket, sends the disconnect and lets go of the hub while the object
	// itself still exists; disposal is a separate step.
	backend->shutdown();
	EXPECT_EQ(path_of(transport.last()), "/disconnect");
	EXPECT_EQ(steam_standin::stats().cancelled, 1u);
	EXPECT_EQ(backend->hub(), nullptr);
	EXPECT_TRUE(backend->shut_down);
	lp::dispose_plugin_object(backend);
	backend = nullptr;
	// Checked after disposal: Steam must not be left with a callback into an object that is gone.
	EXPECT_EQ(steam_standin::stats().callbacks, 0u);
}

// The library's allocator goes with the pair: whatever the library asks for
// afterwards fails as out of memory instead of reaching the destroyed one.
TEST_F(BackendTest, AfterDestroyTheLibraryAllocatesNothing) {
	connect();
	destroy_backend();
	EXPECT_EQ(larkspur::allocate(16), nullptr);
	EXPECT_THROW({ larkspur::string text(100, 'x'); }, std::bad_alloc);
}

TEST_F(BackendTest, NoProfileAsksOnceForOneNamedAfterTheSteamId) {
	connect();
	log_in_to_profiles("[]");
	// Refers to an entry of the transport's list, so it is used only before the next request is
	// recorded.
	const larkspur_test::RecordedRequest &create = transport.last();
	EXPECT_EQ(path_of(create), "/profiletemplate");
	EXPECT_NE(create.body.find(std::string("\"") + STEAM_ID_TEXT + "\""), std::string::npos) << create.body;
	EXPECT_NE(create.body.find("\"starting_equipment\""), std::string::npos) << create.body;
	EXPECT_EQ(plugin_lines("info", std::string("sid, ") + STEAM_ID_TEXT), 1u);
	EXPECT_EQ(plugin_lines("info", std::string("Backend ID: ") + STEAM_ID_TEXT), 1u);
	EXPECT_EQ(plugin_lines("info", "on_list_profiles 0"), 1u);
	// Asking takes the flag away: the first call reports the new profile and the second no longer
	// does.
	EXPECT_TRUE(backend->new_profile_created());
	EXPECT_FALSE(backend->new_profile_created());

	// The reply lists no profile again: the budget is used up.
	size_t sent = transport.requests.size();
	// An empty list with no budget left falls through to the error branch of on_list_profiles.
	// This is what keeps the client from asking for profiles over and over.
	answer(R"({"Result":{"Code":0,"Message":""},"Data":{"Profiles":[]}})");
	EXPECT_EQ(transport.requests.size(), sent);
	expect_error(backend->get_error(), lp::ERR_UNKNOWN, "Failed loading profiles");
	EXPECT_FALSE(backend->new_profile_created());
}

TEST_F(BackendTest, OneProfileIsSelectedSeveralAreAnError) {
	connect();
	log_in_to_profiles(R"([{"ProfileId":21,"Name":"a","Data":""}])");
	EXPECT_EQ(path_of(transport.last()), "/profile/select/21");
	EXPECT_EQ(plugin_lines("info", "Selecting default profile 0"), 1u);
	EXPECT_EQ(backend->get_error().reason, lp::ERR_OK);

	size_t sent = transport.requests.size();
	// With two profiles there is no rule for choosing one, so nothing is selected and an error is
	// recorded.
	larkspur::vector<Profile> two(2);
	backend->on_list_profiles(two);
	EXPECT_EQ(transport.requests.size(), sent);
	expect_error(backend->get_error(), lp::ERR_UNKNOWN, "Failed loading profiles");
	EXPECT_EQ(plugin_lines("info", "on_list_profiles 2"), 1u);
}

TEST_F(BackendTest, NewPlayerSendsTheSteamIdAsLoginAndEmail) {
	connect();
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	SteamAPI_RunCallbacks();
	// The login succeeds but names user 0, which makes the hub ask for user info instead of
	// listing profiles.
	answer(R"({"Result":{"Code":0,"Message":""},"Data":{"Token":"a1","UserId":0}})");
	const larkspur_test::RecordedRequest &info = transport.last();
	EXPECT_EQ(path_of(info), "/authenticate/user/info");
	// The second search begins one character after the first hit, so it can succeed only if the id
	// text stands in the body twice.
	size_t first = info.body.find(STEAM_ID_TEXT);
	EXPECT_NE(first, std::string::npos) << info.body;
	EXPECT_NE(info.body.find(STEAM_ID_TEXT, first + 1), std::string::npos) << "login and e-mail: " << info.body;
	EXPECT_EQ(plugin_lines("info", "on_user_info_needed"), 1u);
}

TEST_F(BackendTest, WithoutSteamNoProfileIsMadeAndNoUserInfoSent) {
	connect();
	// Turned off after connecting, so the connection is in place and only the Steam id is out of
	// reach.
	steam_standin::set_running(false);
	size_t sent = transport.requests.size();

	backend->on_user_info_needed();
	expect_error(backend->get_error(), lp::ERR_AUTH, "Steam not initialized");
	larkspur::vector<Profile> none;
	backend->on_list_profiles(none);
	// The first error was already taken, so this one must come from on_list_profiles itself.
	expect_error(backend->get_error(), lp::ERR_AUTH, "Steam not initialized");
	EXPECT_EQ(transport.requests.size(), sent);
	EXPECT_FALSE(backend->new_profile_created());
	// The budget is lowered only once the id text exists, so a later list can still lead to a
	// profile.
	EXPECT_EQ(backend->profile_creation_budget, 1);

	// Selection needs no Steam id.
	larkspur::vector<Profile> one(1);
	// A single profile is selected by its id alone, so this works while Steam is still off.
	one[0].ProfileId = 8;
	backend->on_list_profiles(one);
	EXPECT_EQ(path_of(transport.last()), "/profile/select/8");
	EXPECT_EQ(backend->get_error().reason, lp::ERR_OK);
}

// The plug-in's own allocator alone runs dry (the engine keeps it apart from
// the library's): the Steam id text cannot be made, and no profile or user
// info goes out with an empty name, login or e-mail.
TEST_F(BackendTest, WithoutPluginMemoryNothingGoesOutNameless) {
	connect();
	size_t sent = transport.requests.size();
	// A copy of the real interface in which only allocate is replaced, so memory obtained earlier
	// can still be released through it.
	engine::EngineAllocatorApi failing = *lp::plugin_state().allocator_api;
	failing.allocate = [](engine::AllocatorObject *, size_t, size_t) -> void * { return nullptr; };
	// Kept so that the allocator can be put back: failing is a local, and the plug-in state must
	// not point to it after this test. Checks in between should be EXPECT ones, since an ASSERT
	// would return before the restore.
	lp::PluginAllocator kept = lp::plugin_state().allocator;
	lp::plugin_state().allocator.api = &failing;
	backend->on_user_info_needed();
	expect_error(backend->get_error(), lp::ERR_AUTH, "No memory for the Steam id");
	larkspur::vector<Profile> none;
	backend->on_list_profiles(none);
	lp::plugin_state().allocator = kept;
	expect_error(backend->get_error(), lp::ERR_AUTH, "No memory for the Steam id");
	EXPECT_EQ(transport.requests.size(), sent);
	EXPECT_FALSE(backend->new_profile_created());
	EXPECT_EQ(backend->profile_creation_budget, 1);
}

// Each block the plug-in allocator gives the profile choice is refused in
// turn, the Steam id text's among them. Only a profile to be made needs that
// text: one listed profile is selected without an error whatever is missing;
// an empty list asks for a profile named with the whole Steam id or, when the
// text is what is missing, records that and asks for nothing.
TEST_F(BackendTest, ProfileChoiceWithOnePluginBlockRefused) {
	connect();
	larkspur::vector<Profile> one(1);
	one[0].ProfileId = 21;
	larkspur::vector<Profile> none;
	struct {
		const char *what;
		const larkspur::vector<Profile> *profiles;
	} cases[] = {{"one profile", &one}, {"no profile", &none}};
	for (const auto &c : cases) {
		long blocks = 0;
		{
			RefuseOnePluginBlock counting(-1);
			backend->on_list_profiles(*c.profiles);
			blocks = RefuseOnePluginBlock::calls();
		}
		ASSERT_GE(blocks, 2) << c.what << ": the log line and the Steam id text";
		long without_steam_id = 0;
		for (long refused = 0; refused < blocks; ++refused) {
			SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(refused) + " refused");
			backend->get_error();
			backend->new_profile_created();
			backend->profile_creation_budget = 1;
			size_t sent = transport.requests.size();
			{
				RefuseOnePluginBlock refusing(refused);
				backend->on_list_profiles(*c.profiles);
			}
			ErrorInfo e = backend->get_error();
			if (c.profiles == &one) {
				EXPECT_EQ(e.reason, lp::ERR_OK) << e.details;
				ASSERT_EQ(transport.requests.size(), sent + 1);
				EXPECT_EQ(path_of(transport.last()), "/profile/select/21");
			} else if (e.reason == lp::ERR_OK) {
				ASSERT_EQ(transport.requests.size(), sent + 1);
				EXPECT_EQ(path_of(transport.last()), "/profiletemplate");
				EXPECT_NE(transport.last().body.find(std::string("\"") + STEAM_ID_TEXT + "\""), std::string::npos)
				    << transport.last().body;
				EXPECT_TRUE(backend->new_profile_created());
			} else {
				++without_steam_id;
				expect_error(e, lp::ERR_AUTH, "No memory for the Steam id");
				EXPECT_EQ(transport.requests.size(), sent);
				EXPECT_FALSE(backend->new_profile_created());
				EXPECT_EQ(backend->profile_creation_budget, 1);
			}
		}
		if (c.profiles == &none) {
			EXPECT_GE(without_steam_id, 1) << "no refusal reached the Steam id text";
		}
	}
}

// The text for scripts is the handler's name and the server's message; the server's code, 3, is
// not part of it.
TEST_F(BackendTest, RefusedLoginRecordsTheServersMessage) {
	connect();
	ASSERT_EQ(backend->request_steam_ticket(), 0);
	SteamAPI_RunCallbacks();
	answer(R"({"Result":{"Code":3,"Message":"banned"}})");
	EXPECT_EQ(plugin_lines("info", "on_authentication_failed"), 1u);
	expect_error(backend->get_error(), lp::ERR_AUTH, "on_authentication_failed: banned");
}

// The connection listener and the backend each hold an error of their own, so the later one does
// not overwrite the earlier. get_error empties the listener's first, then the backend's, and after
// that returns ERR_OK with empty details.
TEST_F(BackendTest, ErrorsAreHandedOutConnectionFirstThenOwnThenNone) {
	ASSERT_EQ(backend->connect(), RES_OK);
	answer(R"({"Result":{"Code":17,"Message":"Title disabled"}})");
	EXPECT_EQ(backend->state(), CONNECTION_INITIALIZED);
	larkspur::vector<Profile> two(2);
	backend->on_list_profiles(two);

	expect_error(backend->get_error(), lp::ERR_TITLE_ID_DISABLED, "Title disabled");
	expect_error(backend->get_error(), lp::ERR_UNKNOWN, "Failed loading profiles");
	expect_error(backend->get_error(), lp::ERR_OK, "");
}

// Each row after the first changes one thing in it: the code, the old state or the new state. That
// shows all three must match before the title error is recorded.
TEST_F(BackendTest, OnlyARefusedConnectWithCode17RecordsTheTitleError) {
	struct {
		int new_state, old_state, code;
		bool recorded;
	} cases[] = {
	    {STATE_INITIALIZED, STATE_CONNECTING, 17, true},     {STATE_INITIALIZED, STATE_CONNECTING, 16, false},
	    {STATE_INITIALIZED, STATE_CONNECTED, 17, false},     {STATE_CONNECTED, STATE_CONNECTING, 17, false},
	    {STATE_INITIALIZED, STATE_AUTHENTICATED, 17, false},
	};
	for (const auto &c : cases) {
		backend->connection_listener.on_state_changed(c.new_state, c.old_state, "off", c.code);
		// Taking the error also clears it, so a recorded one cannot leak into the next row.
		ErrorInfo e = backend->get_error();
		EXPECT_EQ(e.reason, c.recorded ? lp::ERR_TITLE_ID_DISABLED : lp::ERR_OK)
		    << c.old_state << " -> " << c.new_state << " code " << c.code;
	}
}

TEST_F(BackendTest, StateChangeLinesNameBothStates) {
	// The arguments give the new state first, while the line prints old to new. A null message
	// leaves out the details part, but an empty one keeps ", details: " with nothing after it. The
	// spelling of the unknown state must match the logged text exactly.
	struct {
		int new_state, old_state;
		const char *message;
		const char *line;
	} cases[] = {
	    {STATE_CONNECTED, STATE_CONNECTING, nullptr, "State change STATE_CONNECTING -> STATE_CONNECTED"},
	    {STATE_INITIALIZED, STATE_AUTHENTICATED, "Lost connection to backend",
	     "State change STATE_AUTHENTICATED -> STATE_INITIALIZED, details: Lost connection to backend"},
	    {STATE_DISCONNECTING, 7, nullptr, "State change UNKOWN STATE -> STATE_DISCONNECTING"},
	    {-1, STATE_AUTHENTICATING, "", "State change STATE_AUTHENTICATING -> UNKOWN STATE, details: "},
	};
	for (const auto &c : cases) {
		backend->connection_listener.on_state_changed(c.new_state, c.old_state, c.message, 0);
		EXPECT_EQ(library_lines("info", c.line), 1u) << c.line;
	}
}

TEST_F(BackendTest, RefusedLoginDetailsNeedNoMemory) {
	// No allocation succeeds from here until the limit is lifted, so the details must come from
	// the handler's stack buffer.
	test_engine::set_allocation_budget(0);
	backend->on_authentication_failed(3, "banned");
	test_engine::set_allocation_budget(-1);
	expect_error(backend->get_error(), lp::ERR_AUTH, "on_authentication_failed: banned");
}

TEST_F(BackendTest, ErrorDetailsAreCutAt255Characters) {
	// The prefix "on_authentication_failed: " takes 26 characters, so 229 of these 300 fit into
	// the 255 that are kept.
	std::string message(300, 'm');
	backend->on_authentication_failed(4, message.c_str());
	ErrorInfo e = backend->get_error();
	std::string expected = ("on_authentication_failed: " + message).substr(0, 255);
	EXPECT_EQ(std::string(e.details), expected);
	EXPECT_EQ(strlen(e.details), 255u);
}

TEST_F(BackendTest, LibraryLinesAreCutAt8191Characters) {
	// Above the sink's limit of 8191 characters, which with the terminator makes 8192 bytes; the
	// rest is dropped without an error.
	std::string long_text(10000, 'x');
	backend->log_sink.warning("%s", long_text.c_str());
	EXPECT_EQ(library_lines("warning", long_text.substr(0, 8191)), 1u);
}

// Every level on its system; info lines only while verbose is on.
TEST_F(BackendTest, LogLinesGoToTheirSystemAndInfoNeedsVerbose) {
	struct Line {
		const char *level;
		const char *system;
		const char *text;
	};
	// Expected lines from the plug-in and from the library, each under its own system name. Those
	// at info level depend on verbose; warnings and errors do not.
	const Line lines[] = {
	    {"info", "Larkspur Plugin", "Commit without changes"},
	    {"warning", "Larkspur Plugin", "failed getting entity: 5"},
	    {"error", "Larkspur Plugin", "on_data_event: x"},
	    {"info", "Larkspur", "library info 1"},
	    {"warning", "Larkspur", "library warning 2"},
	    {"error", "Larkspur", "library error 3"},
	    {"info", "Larkspur", "State change STATE_INITIALIZED -> STATE_INITIALIZED"},
	};
	for (bool verbose : {false, true}) {
		lp::plugin_state().verbose = verbose;
		test_engine::clear_logs();
		uint32_t id = 77;
		// There is no login here, so this commit has nothing to send and the lookup below finds no
		// entity; both produce their log lines that way.
		backend->commit(&id);
		Entity out;
		backend->get_entity(5, out);
		backend->on_data_event(1, 2, 3, "x");
		backend->log_sink.info("library info %d", 1);
		backend->log_sink.warning("library warning %d", 2);
		backend->log_sink.error("library error %d", 3);
		backend->connection_listener.on_state_changed(STATE_INITIALIZED, STATE_INITIALIZED, nullptr, 0);
		for (const Line &l : lines) {
			bool expected = verbose || std::string(l.level) != "info";
			EXPECT_EQ(test_engine::count_logs(l.level, l.system, l.text), expected ? 1u : 0u)
			    << (verbose ? "verbose: " : "quiet: ") << l.level << " [" << l.system << "] " << l.text;
		}
		// The total catches stray lines as well: three of the seven are info lines, so four remain
		// when verbose is off.
		EXPECT_EQ(test_engine::logs().size(), verbose ? 7u : 4u);
	}
}

TEST_F(BackendTest, TheNameIsKept) {
	// The fixture's object is destroyed first, then one is made with a name as its last argument.
	destroy_backend();
	backend =
	    lp::make_plugin_object<larkspur::Backend>(TITLE, int(ENV_DEV), lp::plugin_state().allocator_api, "tester");
	ASSERT_NE(backend, nullptr);
	EXPECT_EQ(std::string(backend->name.c_str()), "tester");
}

} // namespace
} // namespace plugin_test
