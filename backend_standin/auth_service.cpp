// The auth service: connect, heartbeat and disconnect, the Steam, Xbox and
// PSN logins, user info and the player's profiles. Tokens are random
// (OpenSSL); a login credential names the player, so the same ticket logs the
// same player in again.
#include "backend_standin/services.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace backend_standin {
namespace detail {

namespace {

// Answers auth requests against a shared Store. handle_auth sorts a path into connect, a login or
// one of the other known routes, and everything but connect must first present a connection that
// use_connection accepts. The calls build on each other: connect issues the connection token, a
// login ties an account to that connection and issues the auth token, user info gives the player a
// user id, and the profile calls refuse a player whose id is still 0. The login helpers turn a
// platform credential into an account key, where an empty key means refusal.
int hex_digit(char c) {
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// Turns each pair of hex digits into one byte, so "4a" gives 4 * 16 + 10 = 74. Odd lengths fail
// before `out` is touched, but a bad digit fails midway and leaves the bytes decoded so far, so
// callers use `out` only on true. An empty text decodes to an empty string and counts as success.
bool decode_hex(const std::string &hex, std::string *out) {
	if (hex.size() % 2 != 0)
		return false;
	out->clear();
	out->reserve(hex.size() / 2);
	for (size_t i = 0; i < hex.size(); i += 2) {
		int hi = hex_digit(hex[i]);
		int lo = hex_digit(hex[i + 1]);
		if (hi < 0 || lo < 0)
			return false;
		out->push_back(static_cast<char>(hi * 16 + lo));
	}
	return true;
}

// Parses the body and reads the string members `a` and `b` of its "Data";
// false with `error` set to the 400 reply (Result Code 16) otherwise, with
// `refusal` as its message when the body parses but lacks one of them.
bool read_data_strings(const WireRequest &req, const char *a, std::string *a_out, const char *b, std::string *b_out,
                       const char *refusal, WireReply *error) {
	rapidjson::Document doc;
	if (!parse_body(req, doc, error))
		return false;
	const rapidjson::Value *data = member(doc, "Data");
	// Each lookup is guarded by the one before, so a body without "Data" falls through to the same
	// refusal as a missing or non-string member. Neither output is written unless both strings are
	// present.
	const rapidjson::Value *va = data ? member(*data, a) : nullptr;
	const rapidjson::Value *vb = data ? member(*data, b) : nullptr;
	if (!va || !va->IsString() || !vb || !vb->IsString()) {
		*error = refuse(400, CODE_PARSE_ERROR, refusal);
		return false;
	}
	*a_out = text_of(*va);
	*b_out = text_of(*vb);
	return true;
}

// Scans the whole table for the smallest last_used. `end()` doubles as "none found yet", which
// lets the first entry win without a special case and makes an empty table a no-op.
void drop_oldest_connection(Store &store) {
	auto oldest = store.connections.end();
	for (auto it = store.connections.begin(); it != store.connections.end(); ++it)
		if (oldest == store.connections.end() || it->second.last_used < oldest->second.last_used)
			oldest = it;
	if (oldest != store.connections.end())
		store.connections.erase(oldest);
}

WireReply on_connect(Store &store, const std::string &rest) {
	size_t slash = rest.find('/');
	int32_t title = 0;
	int32_t version = 0;
	// The rest must read title, slash, version: "5/1" is title 5 with protocol version 1. A
	// missing slash or an unparsable number counts as an unknown path, while a well-formed version
	// other than 1 gets its own 400 below.
	if (slash == std::string::npos || !parse_int32(rest.substr(0, slash), &title) ||
	    !parse_int32(rest.substr(slash + 1), &version))
		return refuse(404, CODE_UNKNOWN, "Unknown path");
	if (version != 1)
		return refuse(400, CODE_UNKNOWN, "Unsupported protocol version " + std::to_string(version));
	static const TitleConfig defaults;
	auto configured = store.titles.find(title);
	// A title that was never configured uses a default-constructed config, so clients can connect
	// without any setup.
	const TitleConfig &config = configured == store.titles.end() ? defaults : configured->second;
	// This check precedes the eviction below, so connecting to a disabled title neither creates a
	// connection nor pushes out an existing one.
	if (config.disabled) {
		std::string msg = config.message.empty() ? "Title " + std::to_string(title) + " is disabled" : config.message;
		return refuse(200, CODE_TITLE_DISABLED, msg);
	}
	// Makes room before inserting, so the table does not exceed its limit once the new connection
	// is added.
	while (store.connections.size() >= store.limits.connections)
		drop_oldest_connection(store);
	std::string token = random_token();
	Connection c;
	c.title = title;
	c.last_used = store.clock;
	store.connections[token] = c;

	std::map<std::string, std::string> params = config.properties;
	// The two default parameters appear only when no properties are configured. A single
	// configured property replaces both; they are not merged.
	if (params.empty()) {
		params["title_name"] = "Title " + std::to_string(title);
		params["environment"] = "development";
	}
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	open_data_reply(w, CODE_OK, "");
	w.Key("Token");
	put(w, token);
	w.Key("Params");
	w.StartObject();
	for (const auto &kv : params) {
		w.Key(kv.first.c_str(), static_cast<rapidjson::SizeType>(kv.first.size()));
		put(w, kv.second);
	}
	w.EndObject();
	return close_data_reply(w, sb);
}

// Logs the connection in as `account`; 200 with Code 4 when the credential
// is not acceptable, so the client takes its refused-login road.
WireReply on_login(Store &store, Connection &c, const std::string &account, const char *refusal) {
	if (account.empty())
		return refuse(200, CODE_INVALID_USER, refusal);
	// Users are keyed by title and account together, so the same ticket used under two titles
	// gives two separate users with their own profiles.
	auto key = std::make_pair(c.title, account);
	auto it = store.users.find(key);
	if (it == store.users.end()) {
		// The limit blocks new users only; a player already in the table can still log in when it
		// is full.
		if (store.users.size() >= store.limits.users)
			return refuse(200, CODE_INVALID_USER, "User limit of the stand-in reached; reset it");
		it = store.users.emplace(key, User{}).first;
	}
	c.account = account;
	// A repeated login on the same connection replaces the auth token and clears the selected
	// profile, so a choice made by a previous player does not carry over to the next one.
	c.auth_token = random_token();
	c.profile_id = 0;
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	open_data_reply(w, CODE_OK, "");
	w.Key("Token");
	put(w, c.auth_token);
	w.Key("UserId");
	// This is 0 for a player who has not yet sent user info, because on_user_info is what assigns
	// the number.
	w.Uint(it->second.user_id);
	return close_data_reply(w, sb);
}

// The player key of a login path's credential; empty when it is not one.
std::string steam_account(const std::string &hex) {
	uint64_t id = 0;
	return parse_steam_ticket(hex, &id) ? std::to_string(id) : std::string();
}

// The decoded token itself becomes the key, behind a prefix that keeps it apart from Steam's plain
// decimal ids and from PSN keys. Empty tokens, tokens over 1024 bytes and tokens holding a NUL
// byte give an empty key, which on_login refuses.
std::string xbox_account(const std::string &hex) {
	std::string token;
	if (!decode_hex(hex, &token) || token.empty() || token.size() > 1024 || token.find('\0') != std::string::npos)
		return std::string();
	return "xbox:" + token;
}

std::string psn_account(const std::string &code) {
	if (code.empty() || code.size() > 1024)
		return std::string();
	return "psn:" + code;
}

} // namespace

// Returns the first table entry whose prefix fits and leaves the remainder of the path in
// `credential`. The table is static, so the returned pointer stays valid; null means the path is
// not a login.
const LoginPath *login_path(const std::string &path, std::string *credential) {
	static const LoginPath paths[] = {
	    {"/authenticate/steam/", steam_account, "Invalid Steam ticket"},
	    {"/authenticate/xbox/jwt", xbox_account, "Invalid Xbox token"},
	    {"/authenticate/psn/", psn_account, "Invalid PSN code"},
	};
	for (const LoginPath &p : paths)
		if (starts_with(path, p.prefix, credential))
			return &p;
	return nullptr;
}

namespace {

WireReply on_user_info(Store &store, const WireRequest &req, Connection &c) {
	std::string login, email;
	WireReply error;
	if (!read_data_strings(req, "Login", &login, "Email", &email,
	                       "User info needs Data.Login and Data.Email as strings", &error))
		return error;
	if (login.size() > store.limits.text || email.size() > store.limits.text)
		return refuse(400, CODE_PARSE_ERROR, "User info too long");
	User *u = user_of(store, c);
	if (!u)
		return refuse(403, CODE_INVALID_USER, "Not logged in");
	u->login = std::move(login);
	u->email = std::move(email);
	// The id is handed out once. Sending user info again updates the login and email but keeps the
	// number.
	if (u->user_id == 0)
		u->user_id = store.next_user_id++;
	return ok_envelope();
}

// Template refusals use this too, so the client receives the unchanged profile list together with
// the error code.
WireReply profiles_reply(const User &u, int code, const std::string &message) {
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	open_data_reply(w, code, message);
	w.Key("Profiles");
	w.StartArray();
	for (const auto &p : u.profiles)
		put_profile(w, p);
	w.EndArray();
	return close_data_reply(w, sb);
}

// The loadout slot value form of the client: a signed id in "%016lli".
std::string slot_value(long long id) {
	char buf[32];
	// The width of 16 includes the sign: 42 becomes "0000000000000042" and -1 becomes
	// "-000000000000001".
	std::snprintf(buf, sizeof buf, "%016lli", id);
	return buf;
}

// The items are made before the loadout because its slots refer to their ids. The belt gets -1
// instead of the potion's id, so the potion is owned but not equipped.
void fill_starting_equipment(Store &store, StoredProfile &p) {
	StoredEntity sword = make_entity(store, "item", "sword_iron", "");
	sword.attrs["traits"] = "sharp";
	StoredEntity shield = make_entity(store, "item", "shield_wooden", "");
	StoredEntity potion = make_entity(store, "item", "potion_health", "");
	StoredEntity loadout = make_entity(store, "slot", "loadout_default", "");
	loadout.attrs["main_hand"] = slot_value(sword.id);
	loadout.attrs["off_hand"] = slot_value(shield.id);
	loadout.attrs["belt"] = slot_value(-1);
	StoredEntity played = make_entity(store, "stat", "matches_played", "0");
	StoredEntity won = make_entity(store, "stat", "matches_won", "0");
	p.entities = {sword, shield, potion, loadout, played, won};
	p.attrs["level"] = "1";
	p.attrs["experience"] = "0";
}

WireReply on_profile_template(Store &store, const WireRequest &req, Connection &c) {
	std::string name, template_name;
	WireReply error;
	if (!read_data_strings(req, "Name", &name, "Template", &template_name,
	                       "Profile template needs Data.Name and Data.Template as strings", &error))
		return error;
	User *u = user_of(store, c);
	// Here and in the other profile calls, being logged in is not enough: user info must have been
	// sent as well.
	if (!u || u->user_id == 0)
		return refuse(403, CODE_INVALID_USER, "User info not registered");
	if (name.size() > store.limits.text)
		return profiles_reply(*u, CODE_UNKNOWN, "Profile name too long");
	if (template_name != "starting_equipment" && template_name != "empty")
		return profiles_reply(*u, CODE_UNKNOWN, "Unknown profile template: " + template_name);
	if (u->profiles.size() >= store.limits.profiles_per_user)
		return profiles_reply(*u, CODE_UNKNOWN, "Profile limit reached");
	StoredProfile p;
	// All refusals come before this line, so a rejected request uses up no profile id and creates
	// no entities.
	p.id = store.next_profile_id++;
	p.name = std::move(name);
	p.data = template_name;
	if (template_name == "starting_equipment")
		fill_starting_equipment(store, p);
	u->profiles.push_back(std::move(p));
	return profiles_reply(*u, CODE_OK, "");
}

WireReply on_select_profile(Store &store, Connection &c, const std::string &rest) {
	int32_t id = 0;
	if (!parse_int32(rest, &id))
		return refuse(404, CODE_UNKNOWN, "Unknown path");
	User *u = user_of(store, c);
	if (!u || u->user_id == 0)
		return refuse(403, CODE_INVALID_USER, "User info not registered");
	const StoredProfile *found = nullptr;
	for (const auto &p : u->profiles)
		if (p.id == id)
			found = &p;
	// Id 0 is refused even if a profile matched, since on_login stores 0 in the connection to
	// clear the selection.
	if (!found || id == 0)
		return refuse(200, CODE_UNKNOWN, "No profile " + std::to_string(id) + " for this user");
	c.profile_id = id;
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	open_data_reply(w, CODE_OK, "");
	w.Key("Profile");
	put_profile(w, *found);
	return close_data_reply(w, sb);
}

} // namespace

// The checks run in a fixed order: unknown path (404), wrong method (405), connection, then auth
// token. A mistyped path is therefore reported as such even when the request carries no valid
// connection.
WireReply handle_auth(Store &store, const WireRequest &req) {
	std::string rest;
	const bool get = req.method == "GET";
	const bool post = req.method == "POST";
	// Connect is handled first because the client has no connection token to show yet.
	if (starts_with(req.path, "/connect/", &rest))
		return get ? on_connect(store, rest) : refuse(405, CODE_UNKNOWN, "Method not allowed");

	std::string credential;
	const LoginPath *login = login_path(req.path, &credential);
	const bool known = req.path == "/heartbeat" || req.path == "/disconnect" || req.path == "/profiles" ||
	                   req.path == "/authenticate/user/info" || req.path == "/profiletemplate" || login ||
	                   req.path.rfind("/profile/select/", 0) == 0;
	if (!known)
		return refuse(404, CODE_UNKNOWN, "Unknown path");
	const bool wants_post = req.path == "/authenticate/user/info" || req.path == "/profiletemplate";
	if ((wants_post && !post) || (!wants_post && !get))
		return refuse(405, CODE_UNKNOWN, "Method not allowed");

	WireReply refusal;
	Connection *c = use_connection(store, req, &refusal);
	if (!c)
		return refusal;

	if (req.path == "/heartbeat")
		return ok_envelope();
	if (req.path == "/disconnect") {
		// The header is dereferenced without a test because use_connection has already accepted
		// this request. `c` must not be used after the erase.
		store.connections.erase(*header(req, kConnectionHeader));
		return ok_envelope();
	}
	// Logins come before the auth token check because they are what issues that token.
	if (login)
		return on_login(store, *c, login->account(credential), login->refusal);

	// Everything below acts for the logged-in player.
	if (!holds_auth_token(*c, req))
		return refuse(403, CODE_INVALID_USER, "Invalid auth token");
	if (req.path == "/authenticate/user/info")
		return on_user_info(store, req, *c);
	if (req.path == "/profiles") {
		User *u = user_of(store, *c);
		if (!u || u->user_id == 0)
			return refuse(403, CODE_INVALID_USER, "User info not registered");
		return profiles_reply(*u, CODE_OK, "");
	}
	if (req.path == "/profiletemplate")
		return on_profile_template(store, req, *c);
	// By elimination this is the one route left, so the result is not tested; the call is made to
	// put the id text into `rest`.
	starts_with(req.path, "/profile/select/", &rest);
	return on_select_profile(store, *c, rest);
}

} // namespace detail

std::string random_token() {
	unsigned char bytes[32];
	// Without random bytes the process stops, because a token built from an unfilled buffer could
	// be predictable or repeated.
	if (RAND_bytes(bytes, sizeof bytes) != 1) {
		std::fprintf(stderr, "backend_standin: no random bytes for a token\n");
		std::abort();
	}
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned char b : bytes) {
		// The high half goes first, so byte 0xA7 becomes "a7". The 32 bytes give a token of 64
		// characters.
		out.push_back(digits[b >> 4]);
		out.push_back(digits[b & 15]);
	}
	return out;
}

// Accepts at most 4096 hex digits that decode to at least 20 bytes beginning with the four-byte
// tag. Only the tag and the id are examined, and `steam_id` is left untouched on failure.
bool parse_steam_ticket(const std::string &hex, uint64_t *steam_id) {
	std::string bytes;
	if (hex.size() > 4096 || !detail::decode_hex(hex, &bytes) || bytes.size() < 20 || bytes.compare(0, 4, "LKST") != 0)
		return false;
	uint64_t id = 0;
	// The id is stored low byte first at offsets 4 to 11, so the loop runs from the top byte down.
	// Bytes 01 01 followed by six zeros give 1, then 1 * 256 + 1 = 257. The unsigned cast keeps a
	// byte of 0x80 or more from sign-extending over the higher bits.
	for (int i = 7; i >= 0; --i)
		id = (id << 8) | static_cast<unsigned char>(bytes[4 + i]);
	if (id == 0)
		return false;
	*steam_id = id;
	return true;
}

} // namespace backend_standin
