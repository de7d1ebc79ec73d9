// The backend service as the client sees it: connections, logins, users,
// profiles, entities and item scripts, kept in memory for the life of the
// stand-in process. Replies are built in the forms the client reads; nothing
// here knows about sockets or TLS, so the listeners in main.cpp only move
// bytes and the fault rules in control.h only decide whether a request gets
// here at all.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace backend_standin {

enum class Service { auth, data, item };
const char *service_name(Service s);

/// One request as received; header names in lower case.
struct WireRequest {
	Service service = Service::auth;
	std::string method;
	std::string path;   // decoded
	std::string target; // the request line's target as sent, undecoded
	std::map<std::string, std::string> headers;
	std::string body;
};

/// One reply: HTTP status and body (always JSON from the protocol).
struct WireReply {
	int status = 200;
	std::string body;
};

/// Who a request belongs to, for fault rules and the request log. A title is
/// known from the connect path or the connection token; a player from the
/// login path or the connection's login.
struct RequestScope {
	bool has_title = false;
	int32_t title = 0;
	std::string player;
};

struct StoredEntity {
	uint32_t id = 0;
	std::string type;
	std::string name;
	std::string data;
	std::map<std::string, std::string> attrs;
};

struct StoredProfile {
	int32_t id = 0;
	std::string name;
	std::string data;
	std::map<std::string, std::string> attrs;
	std::vector<StoredEntity> entities;
};

struct User {
	uint32_t user_id = 0; // 0 until user info is registered
	std::string login;
	std::string email;
	std::vector<StoredProfile> profiles;
};

struct TitleConfig {
	bool disabled = false;
	std::string message;
	std::map<std::string, std::string> properties;
};

struct Connection {
	int32_t title = 0;
	std::string auth_token; // empty until a login succeeds
	std::string account;    // the player key, e.g. the Steam id in decimal
	int32_t profile_id = 0; // 0 until a profile is selected
	uint64_t last_used = 0;
};

/// Every limit that keeps a long test run from exhausting memory.
struct Limits {
	size_t connections = 4096; // oldest idle ones are dropped beyond this
	size_t titles = 4096;      // configured titles
	size_t users = 8192;       // further logins are refused
	size_t profiles_per_user = 8;
	size_t entities_per_profile = 2048;
	size_t attrs_per_object = 256;
	size_t text = 4096; // Name, Type, Data, keys and values
};

/// All service state. One mutex guards it; handlers hold it for the whole
/// request, replies are small and the stand-in serves tests, not load.
struct Store {
	std::mutex mutex;
	Limits limits;
	std::map<int32_t, TitleConfig> titles;
	std::unordered_map<std::string, Connection> connections; // by connection token
	std::map<std::pair<int32_t, std::string>, User> users;   // by (title, account)
	uint32_t next_user_id = 1;
	int32_t next_profile_id = 1;
	uint32_t next_entity_id = 1000;
	uint64_t clock = 0; // counts requests, orders connections by last use
};

/// Serves one protocol request. Never throws; malformed input gets a 400
/// reply with Result Code 16 and a message, unknown paths 404.
WireReply handle_request(Store &store, const WireRequest &req);

/// Finds the title and player of a request without changing any state.
RequestScope resolve_scope(Store &store, const WireRequest &req);

/// Forgets every connection, user and title setting.
void reset_store(Store &store);

/// Sets a title's disabled flag, message and properties (control interface);
/// false when the title table is full.
bool configure_title(Store &store, int32_t title, const TitleConfig &config);

/// The envelope-only reply {"Result":{"Code":code,"Message":message}}.
std::string envelope_json(int code, const std::string &message);

/// The envelope with an empty "Data" after it, for refusals that readers
/// needing "Data" (the script reply's) must still parse.
std::string envelope_with_data_json(int code, const std::string &message);

/// Random token of 32 bytes as 64 lower-case hex digits, from OpenSSL's
/// generator; aborts the process when the generator fails, since a
/// guessable token would make the access checks meaningless.
std::string random_token();

/// Parses a Steam ticket given as hex; returns false when it is not ours.
bool parse_steam_ticket(const std::string &hex, uint64_t *steam_id);

} // namespace backend_standin
