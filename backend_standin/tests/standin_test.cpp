// Tests of the backend stand-in over real HTTPS, with libcurl pinning the
// build's three public keys as the client does. Each binary starts a private
// stand-in on free ports; the SharedInstance tests instead talk to the one the
// CTest fixture started on the default ports.
#include "standin_test_config.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// The defaults hold only for the fixture's instance. For a private one, start() overwrites all
// five with the ports read from the ready file.
struct Ports {
	int auth = 18441, data = 18442, item = 18443, control = 18440, unpinned = 18444;
};

// A text that does not parse leaves the document null with its error flag set, so callers must
// test IsObject() before they read members. Text after an embedded NUL is ignored, because parsing
// goes through c_str().
rapidjson::Document parse(const std::string &text) {
	rapidjson::Document d;
	d.Parse(text.c_str());
	return d;
}

// A stand-in process of this test binary, on ports the kernel picks.
class Standin {
  public:
	// Spawns the process, then polls its ready file until the chosen ports can be read. `extra`
	// goes after the standard arguments; `ports` is valid only once this has returned true.
	bool start(const std::vector<std::string> &extra) {
		// The pid separates test binaries that run at the same time, and the counter separates
		// instances inside one binary: the second instance of process 812 waits for
		// standin_ready.812.2.json.
		ready_file_ = std::string(LK_STANDIN_WORK_DIR) + "/standin_ready." + std::to_string(getpid()) + "." +
		              std::to_string(++instances_) + ".json";
		// Pids are reused, so a file of the same name may remain from an earlier run. The poll
		// below would take its ports for those of the new process, so it has to go before the
		// spawn.
		std::remove(ready_file_.c_str());
		std::vector<std::string> args = {LK_STANDIN_EXE,
		                                 "--key",
		                                 LK_TLS_SERVER_KEY,
		                                 "--cert",
		                                 LK_TLS_SERVER_CERT,
		                                 "--unpinned-key",
		                                 LK_TLS_UNPINNED_KEY,
		                                 "--unpinned-cert",
		                                 LK_TLS_UNPINNED_CERT,
		                                 "--auth-port",
		                                 "0",
		                                 "--data-port",
		                                 "0",
		                                 "--item-port",
		                                 "0",
		                                 "--control-port",
		                                 "0",
		                                 "--unpinned-port",
		                                 "0",
		                                 "--ready-file",
		                                 ready_file_,
		                                 "--exit-with-parent"};
		// Must come before argv is built: argv points into these strings, and growing `args` later
		// could move them and leave the pointers dangling.
		args.insert(args.end(), extra.begin(), extra.end());
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(&a[0]);
		// The argument array has no length of its own; the spawned program finds its end by this
		// null.
		argv.push_back(nullptr);
		// posix_spawn returns an error number instead of setting errno, so anything but 0 means no
		// process was started. Passing environ hands this binary's environment on to the child.
		if (posix_spawn(&pid_, LK_STANDIN_EXE, nullptr, nullptr, argv.data(), environ) != 0)
			return false;
		// Up to 1000 tries with 10 ms between them, so roughly ten seconds for the start. A file
		// that is missing or half written does not parse as an object and simply leads to the next
		// try.
		for (int i = 0; i < 1000; ++i) {
			std::ifstream in(ready_file_);
			std::stringstream text;
			text << in.rdbuf();
			rapidjson::Document d = parse(text.str());
			// Testing one member is enough: a JSON object cut short does not parse at all, so once
			// "auth" can be seen the whole object has been read.
			if (d.IsObject() && d.HasMember("auth")) {
				ports.auth = d["auth"].GetInt();
				ports.data = d["data"].GetInt();
				ports.item = d["item"].GetInt();
				ports.control = d["control"].GetInt();
				ports.unpinned = d["unpinned"].GetInt();
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		// pid_ stays set after a timeout, so a later stop() still ends and reaps the process.
		return false;
	}

	// The exit status shows sanitizer findings and unclean shutdowns.
	int stop() {
		// Covers an instance that never started and a second call. Without it, kill() with pid 0
		// would signal the test's own process group.
		if (pid_ <= 0)
			return 0;
		kill(pid_, SIGTERM);
		int status = 0;
		// Blocks until the process is gone and reaps it, so no zombie remains and the exit status
		// is final.
		waitpid(pid_, &status, 0);
		pid_ = 0;
		// Follows the shell's convention: a normal exit gives its own status, death by a signal
		// gives 128 plus the signal. A process that SIGTERM kills outright yields 128 + 15 = 143,
		// so 0 requires that it handled the signal and exited by itself.
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

	Ports ports;

  private:
	// 0 while there is no child to stop; set by the spawn and cleared by stop().
	pid_t pid_ = 0;
	std::string ready_file_;
	// Counts instances over the whole binary, not per object, since its purpose is to keep the
	// ready file names apart.
	static int instances_;
};
int Standin::instances_ = 0;

// Read by control(), connect_token(), login(), load() and commit(). It keeps the default ports
// unless SetUp replaces them, so none of these helpers may run before the environment is set up.
Ports g_ports;
// Owned by the environment. It stays null when the shared instance is used, and by that TearDown
// knows there is no process of its own to stop.
Standin *g_standin = nullptr;

class StandinEnvironment : public ::testing::Environment {
  public:
	void SetUp() override {
		// Done here, while there is a single thread, because libcurl's global setup should precede
		// any use from other threads, and one test calls it from eight at once.
		curl_global_init(CURL_GLOBAL_ALL);
		// Only the variable's presence counts; an empty value selects the shared instance as well.
		if (std::getenv("LK_STANDIN_SHARED"))
			return; // default ports, the fixture's instance
		g_standin = new Standin;
		// A fatal failure in an environment's SetUp makes gtest skip the tests, which would
		// otherwise all fail against the default ports. TearDown still runs and stops whatever was
		// spawned.
		ASSERT_TRUE(g_standin->start({})) << "the stand-in did not start";
		g_ports = g_standin->ports;
	}
	void TearDown() override {
		if (g_standin) {
			// This is where an error exit of the shared process shows up, after the last test; it
			// fails the run even if each test passed.
			EXPECT_EQ(0, g_standin->stop()) << "the stand-in did not exit cleanly";
			delete g_standin;
			g_standin = nullptr;
		}
		curl_global_cleanup();
	}
};
// Registered during static initialisation, so that it is in place before the tests run. gtest
// takes ownership of the object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new StandinEnvironment);

// `status` stays 0 when no HTTP response arrived, as after a failed TLS handshake. json() parses
// anew on each call and returns an independent document, so keep that document in a variable for
// as long as references into it are used.
struct Reply {
	CURLcode curl = CURLE_OK;
	long status = 0;
	std::string body;
	rapidjson::Document json() const { return parse(body); }
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the
// number of bytes offered would make it abort the transfer with a write error.
size_t collect(char *data, size_t size, size_t count, void *user) {
	static_cast<std::string *>(user)->append(data, size * count);
	return size * count;
}

// One request on a fresh connection, TLS checked as the client checks it:
// no certificate authority, only the pinned public keys.
Reply call(const std::string &method, int port, const std::string &path, const std::vector<std::string> &headers = {},
           const std::string &body = "", bool tls = true, const char *pins = LK_TLS_PINS) {
	Reply r;
	CURL *h = curl_easy_init();
	std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
	curl_easy_setopt(h, CURLOPT_URL, url.c_str());
	curl_easy_setopt(h, CURLOPT_USERAGENT, "larkspur-agent");
	curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
	curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
	// Bounds the whole request at 30 seconds, so a server that hangs shows up as a curl error
	// instead of stopping the test run.
	curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
	if (tls) {
		// With the chain and host name checks off, the pin is the sole test of the server's key.
		// Passing null for `pins` drops that one too, which the Tls test uses to reach the
		// unpinned listener.
		curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
		curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
		curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pins);
	}
	curl_slist *list = nullptr;
	// libcurl does not copy POSTFIELDS, so `body` must live until the transfer ends. The explicit
	// size means the body is not measured by its terminator and may contain NUL bytes.
	if (method == "POST") {
		list = curl_slist_append(list, "Content-Type: application/json");
		curl_easy_setopt(h, CURLOPT_POST, 1L);
		curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
		curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
	} else if (method != "GET") {
		// CUSTOMREQUEST changes only the verb; setting POSTFIELDS is what attaches a body. A body
		// passed along with GET is not sent, so table-driven tests can hand the same one to every
		// case.
		curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
		if (!body.empty()) {
			curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
			curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
		}
	}
	for (const auto &line : headers)
		list = curl_slist_append(list, line.c_str());
	// The list is not copied either: it may be freed only after curl_easy_perform. With no headers
	// it is still null, which libcurl accepts.
	curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
	r.curl = curl_easy_perform(h);
	// Leaves 0 in `status` if the connection closed before a response came; the "close" fault and
	// the pin tests check for that.
	curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
	curl_slist_free_all(list);
	curl_easy_cleanup(h);
	return r;
}

// The control port speaks plain HTTP, so TLS is off and the pins play no part.
Reply control(const std::string &method, const std::string &path, const std::string &body = "") {
	return call(method, g_ports.control, path, {}, body, false);
}

// -999 stands for "no envelope" and matches no code the tests expect. A body that is not JSON
// therefore fails a comparison instead of tripping an assertion inside RapidJSON.
int code_of(const rapidjson::Document &d) {
	return d.IsObject() && d.HasMember("Result") && d["Result"].HasMember("Code") ? d["Result"]["Code"].GetInt() : -999;
}

// Missing and empty messages both come back as "", so a test that needs a message has to check
// that the result is not empty.
std::string message_of(const rapidjson::Document &d) {
	return d.IsObject() && d.HasMember("Result") && d["Result"].HasMember("Message")
	           ? d["Result"]["Message"].GetString()
	           : "";
}

// Writes compact JSON with members and elements in document order. Tests compare two loads as
// strings this way, which makes a change of order count as a difference too.
std::string to_json(const rapidjson::Value &v) {
	rapidjson::StringBuffer sb;
	rapidjson::Writer<rapidjson::StringBuffer> w(sb);
	v.Accept(w);
	return sb.GetString();
}

// The ticket form the stand-in accepts: "LKST", the Steam id in 8 bytes
// little-endian, random bytes; sent as upper-case hex.
std::string ticket_hex(uint64_t steam_id, const char *magic = "LKST", size_t random_bytes = 12) {
	// With the defaults a ticket has 4 + 8 + 12 = 24 bytes, thus 48 hex digits, and begins
	// 4C4B5354. The other parameters exist to build tickets that the server must refuse.
	std::string bytes = magic;
	// Shifting takes the lowest byte first whatever the host's byte order: id 5 becomes 05
	// followed by seven 00 bytes.
	for (int i = 0; i < 8; ++i)
		bytes.push_back(static_cast<char>((steam_id >> (8 * i)) & 0xff));
	// Seeding from the id makes the tail repeatable, so the same Steam id gives the same ticket in
	// every call, and a failure can be reproduced.
	std::mt19937 gen(static_cast<unsigned>(steam_id));
	for (size_t i = 0; i < random_bytes; ++i)
		bytes.push_back(static_cast<char>(gen() & 0xff));
	static const char digits[] = "0123456789ABCDEF";
	std::string hex;
	// The bytes must be read as unsigned: where char is signed, a byte of 0x80 or more would be
	// negative and index outside `digits`.
	for (unsigned char b : bytes) {
		hex.push_back(digits[b >> 4]);
		hex.push_back(digits[b & 15]);
	}
	return hex;
}

// Unique within this process only. The counter has no lock, so titles are drawn on the test's main
// thread before any workers start.
int unique_title() {
	static int next = 1000;
	return next++;
}

// As with titles, draw ids before starting threads. A repeated id in the same title would log in
// as an existing user, and login() expects a new one.
uint64_t unique_steam_id() {
	static uint64_t next = 76561198000000001ull;
	return next++;
}

// Holds what later requests need. Requests are tied to a player by the two tokens in headers();
// `title` and `steam_id` serve for scoping rules, filtering the log and logging in again.
struct Player {
	int title = 0;
	uint64_t steam_id = 0;
	std::string conn;
	std::string auth;
	int profile_id = 0;
	std::vector<std::string> headers() const { return {"x-lk-connection-token: " + conn, "x-lk-auth-token: " + auth}; }
};

// Returns an empty string instead of failing when the connect is refused, so the caller's next
// check reports it.
std::string connect_token(int title) {
	Reply r = call("GET", g_ports.auth, "/connect/" + std::to_string(title) + "/1");
	auto d = r.json();
	if (r.status != 200 || code_of(d) != 0)
		return "";
	return d["Data"]["Token"].GetString();
}

// The whole login road; `fresh` players register their user info and make a
// profile from "starting_equipment".
Player login(int title, uint64_t steam_id, bool fresh = true) {
	// Steps are checked with EXPECT, because gtest's ASSERT macros return without a value and so
	// need a void function. After a failed step the following ones are still attempted.
	Player p;
	p.title = title;
	p.steam_id = steam_id;
	p.conn = connect_token(title);
	Reply a =
	    call("GET", g_ports.auth, "/authenticate/steam/" + ticket_hex(steam_id), {"x-lk-connection-token: " + p.conn});
	auto ad = a.json();
	EXPECT_EQ(0, code_of(ad)) << a.body;
	p.auth = ad["Data"]["Token"].GetString();
	if (fresh) {
		// UserId is 0 until user info is registered, so this also proves that the Steam id was not
		// used in this title before.
		EXPECT_EQ(0u, ad["Data"]["UserId"].GetUint());
		Reply u = call("POST", g_ports.auth, "/authenticate/user/info", p.headers(),
		               R"({"Result":{"Code":0,"Message":""},"Data":{"Login":"player","Email":"p@example.com"}})");
		EXPECT_EQ(0, code_of(u.json())) << u.body;
		Reply c = call("POST", g_ports.auth, "/profiletemplate", p.headers(),
		               R"({"Result":{"Code":0,"Message":""},"Data":{"Name":"hero","Template":"starting_equipment"}})");
		EXPECT_EQ(0, code_of(c.json())) << c.body;
	}
	Reply l = call("GET", g_ports.auth, "/profiles", p.headers());
	auto ld = l.json();
	EXPECT_EQ(200, l.status) << l.body;
	// Takes the first profile listed. If there is none, the id stays 0 and the selection below
	// reports the failure.
	if (ld.IsObject() && ld["Data"]["Profiles"].Size() > 0)
		p.profile_id = ld["Data"]["Profiles"][0]["ProfileId"].GetInt();
	// The selection belongs to the connection and has to come last: player_profile() refuses data
	// and item requests with 403 until a profile is selected.
	Reply s = call("GET", g_ports.auth, "/profile/select/" + std::to_string(p.profile_id), p.headers());
	EXPECT_EQ(0, code_of(s.json())) << s.body;
	return p;
}

// Returns the first entity of that name, or null. The pointer leads into `list`, so the document
// must outlive it; on a temporary document the result may only be compared with null.
const rapidjson::Value *find_entity(const rapidjson::Value &list, const char *name) {
	for (const auto &e : list.GetArray())
		if (std::string(e["Name"].GetString()) == name)
			return &e;
	return nullptr;
}

std::string attr(const rapidjson::Value &entity, const char *key) {
	for (const auto &a : entity["Attrs"].GetArray())
		if (std::string(a["Key"].GetString()) == key)
			return a["Value"].GetString();
	return "<none>";
}

// Returns the whole reply, not just its "Entities" array, since references to entities are valid
// only while the document that owns them exists.
rapidjson::Document load(const Player &p) {
	Reply r = call("GET", g_ports.data, "/data/entities", p.headers());
	EXPECT_EQ(200, r.status) << r.body;
	return r.json();
}

// Both arguments are spliced into the body as they are, so they must already be JSON text. The
// default leaves the profile's attributes alone.
Reply commit(const Player &p, const std::string &entities,
             const std::string &profile_attrs = R"({"Set":[],"Delete":[]})") {
	return call("POST", g_ports.data, "/data/transaction/commit", p.headers(),
	            R"({"Result":{"Code":0,"Message":""},"Entities":)" + entities + R"(,"ProfileAttrs":)" + profile_attrs +
	                "}");
}

// A rule without a count stays in the shared process until it is deleted, so rules posted here
// carry a title or player scope; otherwise they would hit the requests of later tests.
std::string add_fault(const std::string &rule) {
	Reply r = control("POST", "/control/faults", rule);
	EXPECT_EQ(200, r.status) << rule << " -> " << r.body;
	return r.body;
}

// ---------------------------------------------------------------------------

TEST(LoginRoad, NewPlayerRegistersMakesAProfileAndLoadsStartingEquipment) {
	const int title = unique_title();
	const uint64_t steam = unique_steam_id();
	Reply c = call("GET", g_ports.auth, "/connect/" + std::to_string(title) + "/1");
	ASSERT_EQ(200, c.status);
	auto cd = c.json();
	ASSERT_EQ(0, code_of(cd)) << c.body;
	std::string conn = cd["Data"]["Token"].GetString();
	EXPECT_EQ(64u, conn.size());
	EXPECT_TRUE(cd["Data"]["Params"].IsObject());
	// The second connection uses the same title on purpose: the token must not be derived from the
	// title alone.
	EXPECT_NE(conn, connect_token(title)) << "tokens must differ per connection";

	Player p;
	p.conn = conn;
	Reply a = call("GET", g_ports.auth, "/authenticate/steam/" + ticket_hex(steam), {"x-lk-connection-token: " + conn});
	auto ad = a.json();
	ASSERT_EQ(0, code_of(ad)) << a.body;
	EXPECT_EQ(0u, ad["Data"]["UserId"].GetUint()) << "a new Steam id has no user yet";
	p.auth = ad["Data"]["Token"].GetString();
	EXPECT_EQ(403, call("GET", g_ports.auth, "/profiles", p.headers()).status) << "no profiles before user info";

	Reply u = call("POST", g_ports.auth, "/authenticate/user/info", p.headers(),
	               R"({"Result":{"Code":0,"Message":""},"Data":{"Login":"B","Email":"A"}})");
	EXPECT_EQ(0, code_of(u.json())) << u.body;
	Reply l = call("GET", g_ports.auth, "/profiles", p.headers());
	ASSERT_EQ(0, code_of(l.json())) << l.body;
	EXPECT_EQ(0u, l.json()["Data"]["Profiles"].Size());

	Reply t = call("POST", g_ports.auth, "/profiletemplate", p.headers(),
	               R"({"Result":{"Code":0,"Message":""},"Data":{"Name":"hero","Template":"starting_equipment"}})");
	auto td = t.json();
	ASSERT_EQ(1u, td["Data"]["Profiles"].Size()) << t.body;
	const auto &profile = td["Data"]["Profiles"][0];
	EXPECT_STREQ("hero", profile["Name"].GetString());
	EXPECT_TRUE(profile["Data"].IsString());
	EXPECT_TRUE(profile["Attrs"].IsArray());
	int id = profile["ProfileId"].GetInt();

	EXPECT_EQ(403, call("GET", g_ports.data, "/data/entities", p.headers()).status) << "no data before a selection";
	Reply s = call("GET", g_ports.auth, "/profile/select/" + std::to_string(id), p.headers());
	auto sd = s.json();
	ASSERT_EQ(0, code_of(sd)) << s.body;
	EXPECT_EQ(id, sd["Data"]["Profile"]["ProfileId"].GetInt());

	auto entities = load(p);
	ASSERT_TRUE(entities["Entities"].IsArray());
	int items = 0, slots = 0, stats = 0;
	for (const auto &e : entities["Entities"].GetArray()) {
		EXPECT_NE(0u, e["EntityId"].GetUint());
		std::string type = e["Type"].GetString();
		// Each comparison adds 0 or 1, so one pass counts the three types.
		items += type == "item";
		slots += type == "slot";
		stats += type == "stat";
	}
	EXPECT_EQ(3, items);
	EXPECT_EQ(1, slots);
	EXPECT_EQ(2, stats);
	const auto *sword = find_entity(entities["Entities"], "sword_iron");
	const auto *loadout = find_entity(entities["Entities"], "loadout_default");
	ASSERT_TRUE(sword && loadout);
	char slot_value[32];
	// The loadout refers to an item by its entity id, written as text sixteen characters wide: id
	// 1003 becomes 0000000000001003. The sign takes one of the sixteen places, which is why the
	// belt's -1 below has fourteen zeros.
	std::snprintf(slot_value, sizeof slot_value, "%016lli", static_cast<long long>((*sword)["EntityId"].GetUint()));
	EXPECT_EQ(slot_value, attr(*loadout, "main_hand"));
	EXPECT_EQ("-000000000000001", attr(*loadout, "belt"));

	// A later login of the same Steam id finds the user and its profile.
	std::string conn2 = connect_token(title);
	Reply again =
	    call("GET", g_ports.auth, "/authenticate/steam/" + ticket_hex(steam), {"x-lk-connection-token: " + conn2});
	auto ag = again.json();
	EXPECT_NE(0u, ag["Data"]["UserId"].GetUint());
	Player p2;
	p2.conn = conn2;
	p2.auth = ag["Data"]["Token"].GetString();
	auto l2 = call("GET", g_ports.auth, "/profiles", p2.headers()).json();
	ASSERT_EQ(1u, l2["Data"]["Profiles"].Size());
	EXPECT_EQ(id, l2["Data"]["Profiles"][0]["ProfileId"].GetInt());
}

TEST(LoginRoad, CredentialsThatAreNotOursAreRefusedWithCode4) {
	const std::string conn = connect_token(unique_title());
	// The variants start from a valid ticket and spoil one thing: ZZ replaces the first two
	// digits, dropping a digit leaves 47 of 48, and no random bytes leaves 12 bytes in all.
	struct Case {
		const char *what;
		std::string path;
	} cases[] = {
	    {"no ticket", "/authenticate/steam/"},
	    {"not hex", "/authenticate/steam/ZZ" + ticket_hex(1).substr(2)},
	    {"odd length", "/authenticate/steam/" + ticket_hex(5).substr(1)},
	    {"too short", "/authenticate/steam/" + ticket_hex(5, "LKST", 0)},
	    {"other magic", "/authenticate/steam/" + ticket_hex(5, "XXXX")},
	    {"steam id 0", "/authenticate/steam/" + ticket_hex(0)},
	    {"empty xbox token", "/authenticate/xbox/jwt"},
	};
	for (const auto &c : cases) {
		Reply r = call("GET", g_ports.auth, c.path, {"x-lk-connection-token: " + conn});
		// A refused credential is an answer of the protocol, so it comes with HTTP 200 and the
		// code in the envelope, unlike a missing connection token, which gives 403.
		EXPECT_EQ(200, r.status) << c.what;
		EXPECT_EQ(4, code_of(r.json())) << c.what << ": " << r.body;
	}
	// Xbox and PSN logins carry their own accounts.
	Reply x = call("GET", g_ports.auth, "/authenticate/xbox/jwt0AFF", {"x-lk-connection-token: " + conn});
	EXPECT_EQ(0, code_of(x.json())) << x.body;
	Reply psn = call("GET", g_ports.auth, "/authenticate/psn/code-1", {"x-lk-connection-token: " + conn});
	EXPECT_EQ(0, code_of(psn.json())) << psn.body;
}

TEST(Connect, TitleSettingsReachTheConnectReply) {
	const int title = unique_title();
	ASSERT_EQ(
	    200, control("POST", "/control/titles",
	                 R"({"title":)" + std::to_string(title) + R"(,"disabled":true,"message":"Closed for maintenance"})")
	             .status);
	Reply r = call("GET", g_ports.auth, "/connect/" + std::to_string(title) + "/1");
	auto d = r.json();
	EXPECT_EQ(200, r.status);
	EXPECT_EQ(17, code_of(d));
	EXPECT_EQ("Closed for maintenance", message_of(d));
	EXPECT_FALSE(d.HasMember("Data"));

	// Setting a title replaces its whole configuration. This request does not mention "disabled",
	// so the title is open again, as the connect below confirms.
	ASSERT_EQ(200, control("POST", "/control/titles",
	                       R"({"title":)" + std::to_string(title) + R"(,"properties":{"motd":"hi"}})")
	                   .status);
	auto ok = call("GET", g_ports.auth, "/connect/" + std::to_string(title) + "/1").json();
	ASSERT_EQ(0, code_of(ok));
	EXPECT_STREQ("hi", ok["Data"]["Params"]["motd"].GetString());

	EXPECT_EQ(400, call("GET", g_ports.auth, "/connect/" + std::to_string(title) + "/2").status);
}

TEST(Commit, CreatedEntitiesGetServerIdsAndALoadReturnsThem) {
	Player p = login(unique_title(), unique_steam_id());
	auto before = load(p);
	const auto &list = before["Entities"];
	uint32_t sword = (*find_entity(list, "sword_iron"))["EntityId"].GetUint();
	uint32_t potion = (*find_entity(list, "potion_health"))["EntityId"].GetUint();
	uint32_t played = (*find_entity(list, "matches_played"))["EntityId"].GetUint();
	std::string s = std::to_string(sword), po = std::to_string(potion), pl = std::to_string(played);

	// One commit uses every section. Oid 10 and 11 are the sender's own keys for the new entities;
	// in EntityAttrs, Oid holds a server id instead, the sword's in the first entry. The profile
	// attributes travel in the same transaction.
	Reply r = commit(
	    p,
	    R"({"Create":[{"EntityId":0,"Name":"axe","Data":"","Type":"item","Oid":10,"Attrs":[{"Key":"traits","Value":"heavy"}]},)"
	    R"({"EntityId":0,"Name":"kills","Data":"3","Type":"stat","Oid":11,"Attrs":[]}],)"
	    R"("Delete":[)" +
	        po +
	        R"(],)"
	        R"("Update":[{"EntityId":)" +
	        pl +
	        R"(,"Name":"matches_played","Data":"5","Type":"stat","Oid":0,"Attrs":[]}],)"
	        R"("EntityAttrs":[{"Key":"traits","Value":"blunt","Oid":)" +
	        s +
	        R"(,"Iid":0,"Id":0},)"
	        R"({"Key":"fresh","Value":"yes","Oid":0,"Iid":0,"Id":0}]})",
	    R"({"Set":[{"Key":"level","Value":"2","Oid":0,"Iid":12,"Id":0}],"Delete":[{"Key":"experience"}]})");
	auto d = r.json();
	ASSERT_EQ(0, code_of(d)) << r.body;
	ASSERT_FALSE(d.HasMember("Data"));
	const auto &created = d["Created"]["Entities"];
	ASSERT_EQ(2u, created.Size()) << r.body;
	// The reply echoes each Oid next to the id the server gave out, which is how a client matches
	// its new entities to their server ids.
	EXPECT_EQ(10, created[0]["Oid"].GetInt());
	EXPECT_EQ(11, created[1]["Oid"].GetInt());
	uint32_t axe = created[0]["EntityId"].GetUint();
	uint32_t kills = created[1]["EntityId"].GetUint();
	EXPECT_NE(0u, axe);
	EXPECT_NE(axe, kills);

	auto after = load(p);
	const auto &now = after["Entities"];
	const auto *axe_entity = find_entity(now, "axe");
	ASSERT_TRUE(axe_entity);
	EXPECT_EQ(axe, (*axe_entity)["EntityId"].GetUint());
	EXPECT_EQ("heavy", attr(*axe_entity, "traits"));
	EXPECT_EQ("yes", attr(*axe_entity, "fresh")) << "id 0 names the first entity this commit created";
	EXPECT_EQ(kills, (*find_entity(now, "kills"))["EntityId"].GetUint());
	EXPECT_EQ(nullptr, find_entity(now, "potion_health"));
	EXPECT_STREQ("5", (*find_entity(now, "matches_played"))["Data"].GetString());
	EXPECT_EQ("blunt", attr(*find_entity(now, "sword_iron"), "traits"));
	// Two entities were created, so this shows that id 0 reached only the first and not both.
	EXPECT_EQ("<none>", attr(*find_entity(now, "kills"), "fresh"));

	auto sel = call("GET", g_ports.auth, "/profile/select/" + std::to_string(p.profile_id), p.headers()).json();
	std::string attrs = to_json(sel["Data"]["Profile"]["Attrs"]);
	// The search string relies on the compact output of to_json() and on Key being written before
	// Value.
	EXPECT_NE(std::string::npos, attrs.find(R"({"Key":"level","Value":"2"})")) << attrs;
	EXPECT_EQ(std::string::npos, attrs.find("experience")) << attrs;
}

TEST(Commit, DeletingAnIdNotHeldKeepsTheRestOfTheTransaction) {
	Player p = login(unique_title(), unique_steam_id());
	// Entity ids count up from 1000, so 4294967295, the largest uint32, is held by nobody here.
	// The 0 beside it does have a target: the ring that the same commit creates.
	Reply r = commit(p, R"({"Create":[{"Name":"ring","Type":"item","Oid":10}],"Delete":[4294967295,0]})");
	auto d = r.json();
	ASSERT_EQ(0, code_of(d)) << r.body;
	EXPECT_EQ(0u, d["Created"]["Entities"].Size()) << "id 0 deleted the entity this commit created, as on the client";
	EXPECT_EQ(nullptr, find_entity(load(p)["Entities"], "ring"));
	// The same commit without the 0. Now the ring must survive, which shows that the unknown id
	// alone neither deletes anything nor undoes the creation.
	r = commit(p, R"({"Create":[{"Name":"ring","Type":"item","Oid":11}],"Delete":[4294967295]})");
	ASSERT_EQ(0, code_of(r.json())) << r.body;
	EXPECT_EQ("Deleted ids not held, ignored: 4294967295", message_of(r.json()));
	auto after = load(p);
	EXPECT_NE(nullptr, find_entity(after["Entities"], "ring"));
}

TEST(Commit, UpdateKeepsAttributesTheClientDidNotSend) {
	Player p = login(unique_title(), unique_steam_id());
	auto before = load(p);
	uint32_t sword = (*find_entity(before["Entities"], "sword_iron"))["EntityId"].GetUint();
	Reply r =
	    commit(p, R"({"Create":[],"Delete":[],"Update":[{"EntityId":)" + std::to_string(sword) +
	                  R"(,"Name":"sword_iron","Data":"worn","Type":"item","Oid":0,"Attrs":[]}],"EntityAttrs":[]})");
	ASSERT_EQ(0, code_of(r.json())) << r.body;
	auto after = load(p);
	const auto *e = find_entity(after["Entities"], "sword_iron");
	EXPECT_STREQ("worn", (*e)["Data"].GetString());
	// The update above sent an empty Attrs list. That must not count as "remove all attributes",
	// so the value the sword had from its template is still there.
	EXPECT_EQ("sharp", attr(*e, "traits"));
}

TEST(Commit, ARefusedOrMalformedTransactionChangesNothing) {
	Player p = login(unique_title(), unique_steam_id());
	// Taken once and compared after the last case, so a partial change by any of them is caught.
	// The first case matters most: its Create is valid and stands before an Update that fails, so
	// the ring of changes must be undone or never begun.
	const std::string before = to_json(load(p)["Entities"]);
	struct Case {
		const char *what;
		std::string body;
		int status;
		int code;
	} cases[] = {
	    {"unknown id to update",
	     R"({"Entities":{"Create":[{"Name":"x","Type":"item","Oid":10}],"Update":[{"EntityId":4000000000,"Name":"x"}]}})",
	     200, 11},
	    {"unknown entity attribute target",
	     R"({"Entities":{"EntityAttrs":[{"Key":"k","Value":"v","Oid":4000000000}]}})", 200, 11},
	    {"not JSON", R"({"Entities":)", 400, 16},
	    {"root is an array", "[]", 400, 16},
	    {"Entities not an object", R"({"Entities":[]})", 400, 16},
	    {"Create element not an object", R"({"Entities":{"Create":[1]}})", 400, 16},
	    {"Delete element a string", R"({"Entities":{"Delete":["7"]}})", 400, 16},
	    {"attribute change without Key", R"({"Entities":{"EntityAttrs":[{"Value":"v","Oid":1}]}})", 400, 16},
	    {"entity name not a string", R"({"Entities":{"Create":[{"Name":5}]}})", 400, 16},
	    {"profile attribute with empty Key", R"({"ProfileAttrs":{"Set":[{"Key":"","Value":"v"}]}})", 400, 16},
	};
	for (const auto &c : cases) {
		Reply r = call("POST", g_ports.data, "/data/transaction/commit", p.headers(), c.body);
		// Two kinds of failure are kept apart: a well-formed commit that names an unknown id gets
		// 200 with code 11, and a body of the wrong shape gets 400 with code 16.
		EXPECT_EQ(c.status, r.status) << c.what << ": " << r.body;
		EXPECT_EQ(c.code, code_of(r.json())) << c.what << ": " << r.body;
		EXPECT_FALSE(message_of(r.json()).empty()) << c.what;
	}
	EXPECT_EQ(before, to_json(load(p)["Entities"]));
}

TEST(Access, EveryRequestNeedsTheTokensOfItsConnection) {
	Player a = login(unique_title(), unique_steam_id());
	// Both players share a title, so the cases that mix their tokens can be refused only because
	// the auth token belongs to another connection.
	Player b = login(a.title, unique_steam_id());
	// A token that was valid and then given up, in contrast to the made-up one in the table.
	std::string spent = connect_token(a.title);
	ASSERT_EQ(200, call("GET", g_ports.auth, "/disconnect", {"x-lk-connection-token: " + spent}).status);
	struct Case {
		const char *what;
		int port;
		std::string method, path;
		std::vector<std::string> headers;
	} cases[] = {
	    {"heartbeat without token", g_ports.auth, "GET", "/heartbeat", {}},
	    {"heartbeat with a made-up token",
	     g_ports.auth,
	     "GET",
	     "/heartbeat",
	     {"x-lk-connection-token: " + std::string(64, 'a')}},
	    {"heartbeat after disconnect", g_ports.auth, "GET", "/heartbeat", {"x-lk-connection-token: " + spent}},
	    {"login without connection", g_ports.auth, "GET", "/authenticate/steam/" + ticket_hex(9), {}},
	    {"profiles without auth token", g_ports.auth, "GET", "/profiles", {"x-lk-connection-token: " + a.conn}},
	    {"load without auth token", g_ports.data, "GET", "/data/entities", {"x-lk-connection-token: " + a.conn}},
	    {"load with another connection's auth token",
	     g_ports.data,
	     "GET",
	     "/data/entities",
	     {"x-lk-connection-token: " + a.conn, "x-lk-auth-token: " + b.auth}},
	    {"load with auth token alone", g_ports.data, "GET", "/data/entities", {"x-lk-auth-token: " + a.auth}},
	    {"commit with another connection's auth token",
	     g_ports.data,
	     "POST",
	     "/data/transaction/commit",
	     {"x-lk-connection-token: " + b.conn, "x-lk-auth-token: " + a.auth}},
	    {"script without auth token", g_ports.item, "POST", "/run/open_chest/0", {"x-lk-connection-token: " + a.conn}},
	};
	for (const auto &c : cases) {
		Reply r = call(c.method, c.port, c.path, c.headers, "{}");
		EXPECT_EQ(403, r.status) << c.what << ": " << r.body;
		EXPECT_NE(0, code_of(r.json())) << c.what;
	}
	// The refusals above must not have cost the first player its session. The heartbeat asks for
	// the connection token only, the load for both.
	EXPECT_EQ(200, call("GET", g_ports.auth, "/heartbeat", {"x-lk-connection-token: " + a.conn}).status);
	EXPECT_EQ(200, call("GET", g_ports.data, "/data/entities", a.headers()).status);
}

TEST(Access, TwoPlayersAreKeptApart) {
	const int title = unique_title();
	Player a = login(title, unique_steam_id());
	Player b = login(title, unique_steam_id());
	ASSERT_NE(a.profile_id, b.profile_id);
	auto a_entities = load(a);
	const std::string a_before = to_json(a_entities["Entities"]);
	std::string a_sword = std::to_string((*find_entity(a_entities["Entities"], "sword_iron"))["EntityId"].GetUint());

	auto b_entities = load(b);
	// The trailing comma ends the number in the search text; without it, id 100 would also be
	// found inside 1001.
	for (const auto &e : b_entities["Entities"].GetArray())
		EXPECT_EQ(std::string::npos, a_before.find("\"EntityId\":" + std::to_string(e["EntityId"].GetUint()) + ","));
	auto del = commit(b, R"({"Delete":[)" + a_sword + "]}").json();
	EXPECT_EQ(0, code_of(del)) << "deleting an id B does not hold is a no-op";
	EXPECT_EQ("Deleted ids not held, ignored: " + a_sword, message_of(del));
	// Unlike a deletion, an update or attribute change of an id that the player does not hold
	// fails with code 11, even though that id exists for the other player.
	EXPECT_EQ(11, code_of(commit(b, R"({"Update":[{"EntityId":)" + a_sword + R"(,"Name":"mine"}]})").json()));
	EXPECT_EQ(
	    11, code_of(commit(b, R"({"EntityAttrs":[{"Key":"traits","Value":"stolen","Oid":)" + a_sword + "}]}").json()));
	Reply chest = call("POST", g_ports.item, "/run/open_chest/0", b.headers(),
	                   R"({"Result":{"Code":0,"Message":""},"Params":[{"Key":"chest","Value":")" + a_sword +
	                       R"("}],"Script":"open_chest"})");
	EXPECT_EQ(11, code_of(chest.json())) << chest.body;
	Reply select = call("GET", g_ports.auth, "/profile/select/" + std::to_string(a.profile_id), b.headers());
	EXPECT_NE(0, code_of(select.json())) << select.body;
	EXPECT_EQ(a_before, to_json(load(a)["Entities"]));

	// The same Steam id in another title is another user.
	Player other = login(title + 100000, a.steam_id);
	EXPECT_NE(a.profile_id, other.profile_id);
}

TEST(Access, PlayersInParallelEachGetTheirOwnData) {
	const int title = unique_title();
	// Ids are drawn before the threads start, because the counter behind them is not synchronised.
	std::vector<uint64_t> ids;
	for (int i = 0; i < 8; ++i)
		ids.push_back(unique_steam_id());
	// Sized up front so that each thread writes only its own element; the vector never grows while
	// they run, and no lock is needed.
	std::vector<std::string> created(ids.size());
	std::vector<std::thread> threads;
	for (size_t i = 0; i < ids.size(); ++i)
		threads.emplace_back([&, i] {
			Player p = login(title, ids[i]);
			Reply r = commit(p, R"({"Create":[{"Name":"mine)" + std::to_string(i) + R"(","Type":"item","Oid":10}]})");
			auto d = r.json();
			// If the commit fails, the element stays empty and the check after the join reports
			// it, together with the index of the player.
			if (code_of(d) == 0 && d["Created"]["Entities"].Size() == 1)
				created[i] = std::to_string(d["Created"]["Entities"][0]["EntityId"].GetUint());
			auto mine = load(p);
			for (const auto &e : mine["Entities"].GetArray()) {
				std::string name = e["Name"].GetString();
				// Overwrites the id with a marker. An entity of another player thus turns into a
				// failure that names what was seen.
				if (name.compare(0, 4, "mine") == 0 && name != "mine" + std::to_string(i))
					created[i] = "saw " + name;
			}
		});
	// All threads must have finished before `created` is read.
	for (auto &t : threads)
		t.join();
	for (size_t i = 0; i < created.size(); ++i) {
		EXPECT_FALSE(created[i].empty()) << i;
		EXPECT_EQ(std::string::npos, created[i].find("saw")) << i << ": " << created[i];
		for (size_t j = 0; j < i; ++j)
			EXPECT_NE(created[i], created[j]) << "entity ids are unique";
	}
}

TEST(Scripts, OpenChestChangesEntitiesAndProfileAttributes) {
	Player p = login(unique_title(), unique_steam_id());
	// Prepares what the script consumes: a chest entity, and a chest_key attribute on the profile.
	Reply c = commit(p, R"({"Create":[{"Name":"chest","Type":"item","Oid":10,"Attrs":[]}]})",
	                 R"({"Set":[{"Key":"chest_key","Value":"gold"}]})");
	ASSERT_EQ(0, code_of(c.json())) << c.body;
	std::string chest = std::to_string(c.json()["Created"]["Entities"][0]["EntityId"].GetUint());
	auto before = load(p);
	std::string stat = std::to_string((*find_entity(before["Entities"], "matches_won"))["EntityId"].GetUint());

	auto run = [&](const std::string &params) {
		return call("POST", g_ports.item, "/run/open_chest/0", p.headers(),
		            R"({"Result":{"Code":0,"Message":""},"Params":)" + params + R"(,"Script":"open_chest"})");
	};
	// A count of 2 asks for two rewards, `reward` names them, and `counter` gives the id of the
	// stat whose "value" attribute goes up.
	Reply r = run(R"([{"Key":"chest","Value":")" + chest +
	              R"("},{"Key":"count","Value":"2"},)"
	              R"({"Key":"counter","Value":")" +
	              stat + R"("},{"Key":"reward","Value":"gem"}])");
	auto d = r.json();
	ASSERT_EQ(0, code_of(d)) << r.body;
	const auto &data = d["Data"];
	ASSERT_EQ(2u, data["EntitiesCreated"].Size());
	EXPECT_STREQ("gem", data["EntitiesCreated"][0]["Name"].GetString());
	EXPECT_STREQ("item", data["EntitiesCreated"][0]["Type"].GetString());
	ASSERT_EQ(1u, data["EntitiesDeleted"].Size());
	EXPECT_EQ(chest, std::to_string(data["EntitiesDeleted"][0].GetUint()));
	ASSERT_EQ(1u, data["EntityAttrUpdated"].Size());
	EXPECT_EQ(stat, std::to_string(data["EntityAttrUpdated"][0]["Oid"].GetInt()));
	EXPECT_STREQ("1", data["EntityAttrUpdated"][0]["Value"].GetString());
	// The first opening creates chests_opened, so it is listed as created, not updated; the second
	// run below expects the reverse.
	ASSERT_EQ(1u, data["ProfileAttrCreated"].Size());
	EXPECT_STREQ("chests_opened", data["ProfileAttrCreated"][0]["Key"].GetString());
	EXPECT_EQ(0u, data["ProfileAttrUpdated"].Size());
	ASSERT_EQ(1u, data["ProfileAttrDeleted"].Size());
	EXPECT_STREQ("chest_key", data["ProfileAttrDeleted"][0]["Key"].GetString());
	EXPECT_TRUE(data["Params"].IsObject());

	auto after = load(p);
	EXPECT_EQ(nullptr, find_entity(after["Entities"], "chest"));
	EXPECT_NE(nullptr, find_entity(after["Entities"], "gem"));
	EXPECT_EQ("1", attr(*find_entity(after["Entities"], "matches_won"), "value"));

	// With no parameters there is no chest to delete, yet the opening still counts: chests_opened
	// goes from 1 to 2 and now appears as updated.
	auto second = run("[]").json();
	ASSERT_EQ(0, code_of(second));
	ASSERT_EQ(1u, second["Data"]["ProfileAttrUpdated"].Size());
	EXPECT_STREQ("2", second["Data"]["ProfileAttrUpdated"][0]["Value"].GetString());
	EXPECT_EQ(0u, second["Data"]["EntitiesDeleted"].Size());
}

TEST(Scripts, FailuresCarryCodeMessageAndAnEmptyData) {
	Player p = login(unique_title(), unique_steam_id());
	struct Case {
		const char *path;
		std::string params;
		int code;
		const char *message;
	} cases[] = {
	    {"/run/fail_with_code/0", R"([{"Key":"code","Value":"7"},{"Key":"message","Value":"no luck"}])", 7, "no luck"},
	    {"/run/fail_with_code/3", "[]", 1, "Script failed"},
	    {"/run/no_such_script/0", "[]", 1, "Unknown script: no_such_script"},
	    {"/run/open_chest/0", R"([{"Key":"count","Value":"9"}])", 7, "count must be 1 to 8"},
	};
	const std::string before = to_json(load(p)["Entities"]);
	for (const auto &c : cases) {
		// The body names the script "x" in each case, while the expected messages follow the name
		// in the path, so the path decides which script runs.
		Reply r = call("POST", g_ports.item, c.path, p.headers(), R"({"Params":)" + c.params + R"(,"Script":"x"})");
		auto d = r.json();
		EXPECT_EQ(200, r.status) << c.path;
		EXPECT_EQ(c.code, code_of(d)) << c.path << ": " << r.body;
		EXPECT_EQ(c.message, message_of(d)) << c.path;
		EXPECT_TRUE(d.HasMember("Data") && d["Data"].IsObject()) << c.path << ": the client's reader needs Data";
	}
	EXPECT_EQ(before, to_json(load(p)["Entities"]));
}

TEST(Faults, EachKindReplacesTheReplyAsManyTimesAsAsked) {
	struct Case {
		const char *action;
		std::string extra;
		CURLcode curl;
		long status;
		const char *body_has; // empty: body must be empty
	} cases[] = {
	    {"status", R"(,"status":503)", CURLE_OK, 503, "\"Code\":"},
	    {"status", R"(,"status":500,"body":"oops")", CURLE_OK, 500, "oops"},
	    {"result", R"(,"code":17,"message":"Title disabled")", CURLE_OK, 200,
	     R"({"Result":{"Code":17,"Message":"Title disabled"},"Data":{}})"},
	    {"malformed", "", CURLE_OK, 200, "{\"Result\""},
	    {"empty", "", CURLE_OK, 200, ""},
	    {"close", "", CURLE_GOT_NOTHING, 0, ""},
	};
	// A new title per case confines the rule to this case's connection, and the log query below
	// finds only this case's requests.
	for (const auto &c : cases) {
		const int title = unique_title();
		std::string conn = connect_token(title);
		add_fault(R"({"path":"/heartbeat","scope":{"title":)" + std::to_string(title) + R"(},"action":")" + c.action +
		          "\"" + c.extra + R"(,"count":2})");
		for (int i = 0; i < 2; ++i) {
			Reply r = call("GET", g_ports.auth, "/heartbeat", {"x-lk-connection-token: " + conn});
			// A connection dropped by the server can surface as more than one curl error, so any
			// failure is accepted here.
			if (c.curl == CURLE_GOT_NOTHING) {
				EXPECT_NE(CURLE_OK, r.curl) << c.action;
			} else {
				EXPECT_EQ(c.curl, r.curl) << c.action;
			}
			EXPECT_EQ(c.status, r.status) << c.action;
			// An empty body_has is a demand of its own: the reply must have no body at all.
			// Searching for "" would succeed on any text.
			if (*c.body_has) {
				EXPECT_NE(std::string::npos, r.body.find(c.body_has)) << c.action << ": " << r.body;
			} else {
				EXPECT_EQ("", r.body) << c.action;
			}
			if (std::string(c.action) == "malformed") {
				EXPECT_TRUE(r.json().HasParseError());
			}
		}
		Reply normal = call("GET", g_ports.auth, "/heartbeat", {"x-lk-connection-token: " + conn});
		EXPECT_EQ(200, normal.status) << c.action << ": the rule is used up";
		EXPECT_EQ(0, code_of(normal.json())) << c.action;
		auto log = control("GET", "/control/requests?title=" + std::to_string(title) + "&path=/heartbeat").json();
		// Two faulted heartbeats and one normal make three: a request is logged even if a fault
		// answers it. The path filter leaves out the connect. Entries run from oldest to newest,
		// so index 2 is the one without a fault.
		ASSERT_EQ(3, log["count"].GetInt()) << c.action;
		EXPECT_STREQ(c.action, log["requests"][0]["fault"].GetString());
		EXPECT_STREQ("", log["requests"][2]["fault"].GetString());
	}
}

TEST(Faults, DelayWaitsAndThenServesNormally) {
	const int title = unique_title();
	std::string conn = connect_token(title);
	add_fault(R"({"path":"/heartbeat","scope":{"title":)" + std::to_string(title) +
	          R"(},"action":"delay","delay_ms":400,"count":1})");
	// The steady clock cannot jump with the system time. Only the lower bound is checked, since a
	// loaded machine may take longer than the 400 ms asked for.
	auto t0 = std::chrono::steady_clock::now();
	Reply r = call("GET", g_ports.auth, "/heartbeat", {"x-lk-connection-token: " + conn});
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_GE(ms, 400);
	EXPECT_EQ(200, r.status);
	EXPECT_EQ(0, code_of(r.json()));
}

TEST(Faults, RulesOnlyHitTheirScopeMethodAndService) {
	const int title = unique_title();
	const int other_title = unique_title();
	const uint64_t victim = unique_steam_id();
	const uint64_t bystander = unique_steam_id();
	// The four rules differ in what limits them: a title, a player, a method and a service. None
	// has a count, so they stay in force until the deletions at the end.
	add_fault(R"({"path":"/heartbeat","scope":{"title":)" + std::to_string(title) +
	          R"(},"action":"status","status":500})");
	add_fault(R"({"path":"/authenticate/steam/","scope":{"player":")" + std::to_string(victim) +
	          R"("},"action":"result","code":4,"message":"banned"})");
	add_fault(R"({"path":"/data/","method":"POST","scope":{"title":)" + std::to_string(title) +
	          R"(},"action":"status","status":502})");
	add_fault(R"({"path":"/","service":"item","scope":{"title":)" + std::to_string(title) +
	          R"(},"action":"status","status":504})");

	std::string conn = connect_token(title);
	std::string other = connect_token(other_title);
	EXPECT_EQ(500, call("GET", g_ports.auth, "/heartbeat", {"x-lk-connection-token: " + conn}).status);
	EXPECT_EQ(200, call("GET", g_ports.auth, "/heartbeat", {"x-lk-connection-token: " + other}).status);

	// The victim connects through the other title, so only the player scope can match. The player
	// is already known on this request because resolve_scope() reads the account from the login
	// path.
	Reply banned =
	    call("GET", g_ports.auth, "/authenticate/steam/" + ticket_hex(victim), {"x-lk-connection-token: " + other});
	EXPECT_EQ("banned", message_of(banned.json()));
	// A login in the faulted title still succeeds, because it sends no heartbeat, no POST under
	// /data/ and nothing to the item service.
	Player p = login(title, bystander);
	EXPECT_EQ(200, call("GET", g_ports.data, "/data/entities", p.headers()).status) << "GET is not faulted";
	EXPECT_EQ(502, commit(p, "{}").status);
	EXPECT_EQ(504, call("POST", g_ports.item, "/run/open_chest/0", p.headers(), "{}").status);

	// Removing one scope's rules leaves the others.
	ASSERT_EQ(200, control("DELETE", "/control/faults?title=" + std::to_string(title)).status);
	EXPECT_EQ(200, call("GET", g_ports.auth, "/heartbeat", {"x-lk-connection-token: " + conn}).status);
	banned =
	    call("GET", g_ports.auth, "/authenticate/steam/" + ticket_hex(victim), {"x-lk-connection-token: " + other});
	EXPECT_EQ("banned", message_of(banned.json()));
	ASSERT_EQ(200, control("DELETE", "/control/faults?player=" + std::to_string(victim)).status);
	auto left = control("GET", "/control/faults").json();
	// The list may hold rules of other tests, so it is searched for this test's scopes instead of
	// being expected empty. HasMember has to come first, as reading an absent member is an
	// assertion failure in RapidJSON.
	for (const auto &r : left["faults"].GetArray()) {
		EXPECT_FALSE(r["scope"].HasMember("title") && r["scope"]["title"].GetInt() == title) << to_json(r);
		EXPECT_FALSE(r["scope"].HasMember("player") && r["scope"]["player"].GetString() == std::to_string(victim))
		    << to_json(r);
	}
}

TEST(Faults, AFaultedRequestChangesNoState) {
	Player p = login(unique_title(), unique_steam_id());
	const std::string before = to_json(load(p)["Entities"]);
	add_fault(R"({"path":"/data/transaction/commit","scope":{"title":)" + std::to_string(p.title) +
	          R"(},"action":"result","code":10,"count":1})");
	// The rule answers in place of the data service, so this otherwise valid commit must leave no
	// "ghost" behind.
	Reply r = commit(p, R"({"Create":[{"Name":"ghost","Type":"item","Oid":10}]})");
	EXPECT_EQ(10, code_of(r.json()));
	EXPECT_EQ(before, to_json(load(p)["Entities"]));
}

TEST(Control, BadRulesAndPathsAreRefused) {
	// One defect per rule: not JSON, no path, a path without its leading slash, an unknown action,
	// a status or delay out of range, a count of zero, a title given as text, and an unknown
	// service.
	const char *rules[] = {
	    "not json",
	    R"({"action":"status"})",
	    R"({"path":"heartbeat","action":"status"})",
	    R"({"path":"/x","action":"explode"})",
	    R"({"path":"/x","action":"status","status":42})",
	    R"({"path":"/x","action":"delay","delay_ms":600000})",
	    R"({"path":"/x","action":"status","count":0})",
	    R"({"path":"/x","action":"status","scope":{"title":"5"}})",
	    R"({"path":"/x","action":"status","service":"dns"})",
	};
	for (const char *rule : rules)
		EXPECT_EQ(400, control("POST", "/control/faults", rule).status) << rule;
	EXPECT_EQ(404, control("GET", "/control/nothing").status);
	EXPECT_EQ(400, control("POST", "/control/titles", R"({"title":"x"})").status);
	EXPECT_EQ(400, control("GET", "/control/requests?since=abc").status);
}

TEST(RequestLog, RecordsTheWireAndFilters) {
	Player p = login(unique_title(), unique_steam_id());
	auto log = control("GET", "/control/requests?title=" + std::to_string(p.title)).json();
	// login() sends six requests: connect, Steam login, user info, profile creation, profile list
	// and selection.
	ASSERT_GE(log["count"].GetInt(), 6);
	const auto &reqs = log["requests"];
	EXPECT_STREQ("GET", reqs[0]["method"].GetString());
	EXPECT_EQ("/connect/" + std::to_string(p.title) + "/1", std::string(reqs[0]["path"].GetString()));
	EXPECT_STREQ("larkspur-agent", reqs[0]["headers"]["user-agent"].GetString());
	EXPECT_FALSE(reqs[0]["headers"].HasMember("remote_addr"));
	EXPECT_STREQ("auth", reqs[0]["service"].GetString());
	// The login request is already logged under its player, although the connection had no account
	// when it arrived.
	EXPECT_EQ(std::to_string(p.steam_id), std::string(reqs[1]["player"].GetString()));
	EXPECT_EQ(p.conn, std::string(reqs[1]["headers"]["x-lk-connection-token"].GetString()));

	auto info =
	    control("GET", "/control/requests?title=" + std::to_string(p.title) + "&path=/authenticate/user").json();
	ASSERT_EQ(1, info["count"].GetInt());
	EXPECT_STREQ("POST", info["requests"][0]["method"].GetString());
	EXPECT_NE(std::string::npos, std::string(info["requests"][0]["body"].GetString()).find("\"Login\":\"player\""));
	EXPECT_STREQ("application/json", info["requests"][0]["headers"]["content-type"].GetString());
	EXPECT_EQ(200, info["requests"][0]["status"].GetInt());

	auto by_player = control("GET", "/control/requests?player=" + std::to_string(p.steam_id)).json();
	// The connect comes before any credential and is known by title only, so six entries for the
	// title mean five for the player.
	EXPECT_EQ(log["count"].GetInt() - 1, by_player["count"].GetInt()) << "all but the connect know the player";
	// "next" marks the end of the log at the time of the query; given back as `since`, it selects
	// only what came afterwards, here the one heartbeat.
	uint64_t last = log["next"].GetUint64();
	call("GET", g_ports.auth, "/heartbeat", {"x-lk-connection-token: " + p.conn});
	auto later = control("GET", "/control/requests?since=" + std::to_string(last)).json();
	ASSERT_EQ(1, later["count"].GetInt());
	EXPECT_STREQ("/heartbeat", later["requests"][0]["path"].GetString());
}

TEST(RequestLog, KeepsTheTargetAsItCameBesideTheDecodedPath) {
	Player p = login(unique_title(), unique_steam_id());
	const uint64_t last = control("GET", "/control/requests").json()["next"].GetUint64();
	call("GET", g_ports.auth, "/heartbeat/%2E%2E/a%2Fb%20c?x=%41", {"x-lk-connection-token: " + p.conn});
	auto later = control("GET", "/control/requests?since=" + std::to_string(last) + "&path=/heartbeat/").json();
	ASSERT_EQ(1, later["count"].GetInt());
	EXPECT_STREQ("/heartbeat/../a/b c", later["requests"][0]["path"].GetString());
	EXPECT_STREQ("/heartbeat/%2E%2E/a%2Fb%20c?x=%41", later["requests"][0]["target"].GetString());
}

TEST(RequestLog, KeepsOnlyTheNewestRequests) {
	Standin small;
	// Eight requests through a log of five drop the oldest three, numbers 0 to 2, so /heartbeat/3
	// comes first. A private instance is needed for these exact counts.
	ASSERT_TRUE(small.start({"--log-capacity", "5"}));
	for (int i = 0; i < 8; ++i)
		call("GET", small.ports.auth, "/heartbeat/" + std::to_string(i));
	auto log = parse(call("GET", small.ports.control, "/control/requests", {}, "", false).body);
	EXPECT_EQ(5, log["count"].GetInt());
	EXPECT_EQ(3u, log["dropped"].GetUint64());
	EXPECT_STREQ("/heartbeat/3", log["requests"][0]["path"].GetString());

	// Exceeds both limits of a log entry: of more than 100 headers 64 are kept, and of the 70 KiB
	// body the first 64 KiB, with body_truncated set.
	std::vector<std::string> many;
	for (int i = 0; i < 100; ++i)
		many.push_back("x-h" + std::to_string(i) + ": " + std::string(100, 'v'));
	call("POST", small.ports.auth, "/heartbeat", many, std::string(70 * 1024, 'b'));
	// The path filter matches by prefix and would also return the earlier /heartbeat/N requests;
	// the method narrows it to the one POST.
	auto last =
	    parse(call("GET", small.ports.control, "/control/requests?path=/heartbeat&method=POST", {}, "", false).body);
	ASSERT_EQ(1, last["count"].GetInt());
	EXPECT_TRUE(last["requests"][0]["body_truncated"].GetBool());
	EXPECT_EQ(64u * 1024, last["requests"][0]["body"].GetStringLength());
	EXPECT_EQ(64u, last["requests"][0]["headers"].MemberCount());
	EXPECT_EQ(0, small.stop());
}

TEST(BadInput, GetsAClearErrorAndTheServerGoesOn) {
	Player p = login(unique_title(), unique_steam_id());
	std::string huge(2 * 1024 * 1024, 'x');
	struct Case {
		const char *what;
		int port;
		std::string method, path, body;
		long status;
	} cases[] = {
	    {"unknown path", g_ports.auth, "GET", "/nothing", "", 404},
	    {"data path on the auth service", g_ports.auth, "GET", "/data/entities", "", 404},
	    {"auth path on the data service", g_ports.data, "GET", "/heartbeat", "", 404},
	    {"auth path on the item service", g_ports.item, "GET", "/profiles", "", 404},
	    {"script path without session", g_ports.item, "POST", "/run/open_chest", "{}", 404},
	    {"connect with a title that is not a number", g_ports.auth, "GET", "/connect/abc/1", "", 404},
	    {"wrong method", g_ports.auth, "POST", "/heartbeat", "{}", 405},
	    {"DELETE on data", g_ports.data, "DELETE", "/data/entities", "", 405},
	    {"malformed user info", g_ports.auth, "POST", "/authenticate/user/info", "{\"Data\":", 400},
	    {"user info without Email", g_ports.auth, "POST", "/authenticate/user/info", R"({"Data":{"Login":"x"}})", 400},
	    {"template without Template", g_ports.auth, "POST", "/profiletemplate", R"({"Data":{"Name":"x"}})", 400},
	    {"script params not a list", g_ports.item, "POST", "/run/open_chest/0", R"({"Params":5})", 400},
	    {"huge body", g_ports.data, "POST", "/data/transaction/commit", huge, 413},
	};
	for (const auto &c : cases) {
		// Valid tokens go with every case, so the expected status comes from the path, method or
		// body and is not hidden behind a 403.
		Reply r = call(c.method, c.port, c.path, p.headers(), c.body);
		EXPECT_EQ(c.status, r.status) << c.what << ": " << r.body.substr(0, 200);
		EXPECT_NE(-999, code_of(r.json())) << c.what << ": the body is an envelope: " << r.body.substr(0, 200);
	}
	// Asked after all the bad requests: the process must still answer, and the player's session
	// must still work.
	EXPECT_EQ(200, control("GET", "/control/health").status);
	EXPECT_EQ(200, call("GET", g_ports.data, "/data/entities", p.headers()).status);
}

TEST(Tls, OnlyAServerWithAPinnedKeyIsAccepted) {
	std::string path = "/connect/" + std::to_string(unique_title()) + "/1";
	EXPECT_EQ(CURLE_OK, call("GET", g_ports.auth, path).curl);
	EXPECT_EQ(CURLE_OK, call("GET", g_ports.item, "/nothing").curl) << "every service uses the pinned key";
	// The unpinned listener presents a different key. The mismatch ends the connection before any
	// HTTP is exchanged, hence status 0.
	Reply unknown = call("GET", g_ports.unpinned, path);
	EXPECT_EQ(CURLE_SSL_PINNEDPUBKEYNOTMATCH, unknown.curl) << curl_easy_strerror(unknown.curl);
	EXPECT_EQ(0, unknown.status);
	// The same server as in the first call, but with a pin list that leaves out the key it
	// presents. Had the pins been ignored, this would succeed.
	Reply spares_only = call("GET", g_ports.auth, path, {}, "", true, LK_TLS_SPARE_PINS);
	EXPECT_EQ(CURLE_SSL_PINNEDPUBKEYNOTMATCH, spares_only.curl) << "the pins must really be checked";
	// The unpinned listener does serve the auth paths to a client that does not pin.
	Reply unpinned_ok = call("GET", g_ports.unpinned, path, {}, "", true, nullptr);
	EXPECT_EQ(CURLE_OK, unpinned_ok.curl);
	EXPECT_EQ(0, code_of(unpinned_ok.json()));
}

TEST(Control, ResetForgetsEverything) {
	// A reset wipes the whole store, so it runs on a private instance where no other test's
	// players are lost.
	Standin own;
	ASSERT_TRUE(own.start({}));
	Reply c = call("GET", own.ports.auth, "/connect/5/1");
	std::string token = parse(c.body)["Data"]["Token"].GetString();
	call("POST", own.ports.control, "/control/faults", {}, R"({"path":"/x","action":"empty"})", false);
	ASSERT_EQ(200, call("POST", own.ports.control, "/control/reset", {}, "", false).status);
	// The token was valid before the reset, so the 403 shows that the connection itself was
	// forgotten.
	EXPECT_EQ(403, call("GET", own.ports.auth, "/heartbeat", {"x-lk-connection-token: " + token}).status);
	EXPECT_EQ(0u, parse(call("GET", own.ports.control, "/control/faults", {}, "", false).body)["faults"].Size());
	auto log = parse(call("GET", own.ports.control, "/control/requests", {}, "", false).body);
	EXPECT_EQ(1, log["count"].GetInt()) << "only the heartbeat after the reset";
	EXPECT_EQ(0, own.stop());
}

TEST(Control, TheRuleTableIsBoundedAndUsedUpRulesMakeRoom) {
	// Needs a private instance: it fills the rule table, and its rules have no scope.
	Standin own;
	ASSERT_TRUE(own.start({}));
	auto post = [&](const std::string &rule) {
		return call("POST", own.ports.control, "/control/faults", {}, rule, false);
	};
	ASSERT_EQ(200, post(R"({"path":"/heartbeat","action":"empty","count":1})").status);
	// Uses up the rule. The request carries no token, but the fault is decided before the protocol
	// looks at the connection.
	call("GET", own.ports.auth, "/heartbeat");
	auto listed = parse(call("GET", own.ports.control, "/control/faults", {}, "", false).body);
	ASSERT_EQ(1u, listed["faults"].Size());
	EXPECT_EQ(1, listed["faults"][0]["hits"].GetInt()) << "a used-up rule keeps its hit count";
	EXPECT_EQ(0, listed["faults"][0]["remaining"].GetInt());
	// 255 rules plus the used-up one fill the table's 256 places. The next rule takes the place of
	// the used-up one, which makes 256 live rules, and the one after that gets 507.
	for (int i = 0; i < 255; ++i)
		ASSERT_EQ(200, post(R"({"path":"/never","action":"empty"})").status) << i;
	EXPECT_EQ(200, post(R"({"path":"/never","action":"empty"})").status) << "the used-up rule makes room";
	EXPECT_EQ(507, post(R"({"path":"/never","action":"empty"})").status) << "256 live rules is the limit";
	EXPECT_EQ(0, own.stop());
}

// ---------------------------------------------------------------------------
// The shared instance of the CTest fixture: default ports, this build's keys.

TEST(SharedInstance, ServesPinnedTlsOnTheDefaultPorts) {
	// Relies on LK_STANDIN_SHARED being set: only then does g_ports keep the defaults and
	// control() reach the fixture's instance.
	auto health = parse(control("GET", "/control/health").body);
	ASSERT_TRUE(health.IsObject());
	EXPECT_EQ(18441, health["ports"]["auth"].GetInt());
	// The shared process is not started anew for this binary, so the title comes from the pid:
	// process 812 uses 700812. The range 700000 to 799999 is far from where unique_title() starts.
	const int title = 700000 + static_cast<int>(getpid() % 100000);
	std::string conn = connect_token(title);
	ASSERT_FALSE(conn.empty());
	EXPECT_EQ(200, call("GET", 18441, "/heartbeat", {"x-lk-connection-token: " + conn}).status);
	// The connection is valid but nobody has logged in on it, so both services answer 403. That is
	// enough to show that they listen on their default ports and present a pinned key.
	EXPECT_EQ(403, call("GET", 18442, "/data/entities", {"x-lk-connection-token: " + conn}).status);
	EXPECT_EQ(403, call("POST", 18443, "/run/open_chest/0", {"x-lk-connection-token: " + conn}, "{}").status);
	EXPECT_EQ(CURLE_SSL_PINNEDPUBKEYNOTMATCH, call("GET", 18444, "/connect/1/1").curl);
}

} // namespace
