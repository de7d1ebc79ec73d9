// Request handlers of the three services. Each handler runs with the store's
// mutex held and builds its reply with a RapidJSON writer in the member
// layout the client's readers look for (for example "Data"."Token" of a
// connect reply, "Created"."Entities" of a commit reply).
#include "backend_standin/protocol.h"

#include <openssl/rand.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace backend_standin {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Result codes the stand-in answers with; the client's own numbers.
enum : int {
	CODE_OK = 0,
	CODE_UNKNOWN = 1,
	CODE_INVALID_STATE = 2,
	CODE_INVALID_USER = 4,
	CODE_INVALID_TRANSACTION = 7,
	CODE_NO_SUCH_ENTITY = 11,
	CODE_PARSE_ERROR = 16,
	CODE_TITLE_DISABLED = 17,
};

constexpr const char *kConnectionHeader = "x-lk-connection-token";
constexpr const char *kAuthHeader = "x-lk-auth-token";

void put(JsonWriter &w, const std::string &s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

void put_result(JsonWriter &w, int code, const std::string &message) {
	w.Key("Result");
	w.StartObject();
	w.Key("Code");
	w.Int(code);
	w.Key("Message");
	put(w, message);
	w.EndObject();
}

void put_key_value_array(JsonWriter &w, const std::map<std::string, std::string> &m) {
	w.StartArray();
	for (const auto &kv : m) {
		w.StartObject();
		w.Key("Key");
		put(w, kv.first);
		w.Key("Value");
		put(w, kv.second);
		w.EndObject();
	}
	w.EndArray();
}

void put_profile(JsonWriter &w, const StoredProfile &p) {
	w.StartObject();
	w.Key("ProfileId");
	w.Int(p.id);
	w.Key("Name");
	put(w, p.name);
	w.Key("Data");
	put(w, p.data);
	w.Key("Attrs");
	put_key_value_array(w, p.attrs);
	w.EndObject();
}

// oid < 0 leaves "Oid" out: loaded entities have no local key.
void put_entity(JsonWriter &w, const StoredEntity &e, int64_t oid) {
	w.StartObject();
	w.Key("EntityId");
	w.Uint(e.id);
	w.Key("Name");
	put(w, e.name);
	w.Key("Type");
	put(w, e.type);
	w.Key("Data");
	put(w, e.data);
	if (oid >= 0) {
		w.Key("Oid");
		w.Int(static_cast<int32_t>(oid));
	}
	w.Key("Attrs");
	put_key_value_array(w, e.attrs);
	w.EndObject();
}

void put_attribute(JsonWriter &w, int32_t oid, const std::string &key, const std::string &value) {
	w.StartObject();
	w.Key("Key");
	put(w, key);
	w.Key("Value");
	put(w, value);
	w.Key("Oid");
	w.Int(oid);
	w.Key("Iid");
	w.Int(0);
	w.Key("Id");
	w.Int(0);
	w.EndObject();
}

WireReply reply(int status, rapidjson::StringBuffer &sb) {
	return WireReply{status, std::string(sb.GetString(), sb.GetSize())};
}

WireReply refuse(int status, int code, const std::string &message) {
	return WireReply{status, envelope_json(code, message)};
}

WireReply refuse_with_data(int code, const std::string &message) {
	return WireReply{200, envelope_with_data_json(code, message)};
}

WireReply ok_envelope() { return WireReply{200, envelope_json(CODE_OK, "")}; }

bool starts_with(const std::string &s, const char *prefix, std::string *rest) {
	size_t n = std::strlen(prefix);
	if (s.compare(0, n, prefix) != 0)
		return false;
	*rest = s.substr(n);
	return true;
}

// Decimal int32 with an optional minus sign, the whole text.
bool parse_int32(const std::string &s, int32_t *out) {
	if (s.empty() || s.size() > 11)
		return false;
	size_t i = (s[0] == '-') ? 1 : 0;
	if (i == s.size())
		return false;
	for (size_t k = i; k < s.size(); ++k)
		if (s[k] < '0' || s[k] > '9')
			return false;
	long long v = std::strtoll(s.c_str(), nullptr, 10);
	if (v < INT32_MIN || v > INT32_MAX)
		return false;
	*out = static_cast<int32_t>(v);
	return true;
}

bool parse_uint32(const std::string &s, uint32_t *out) {
	if (s.empty() || s.size() > 10)
		return false;
	for (char c : s)
		if (c < '0' || c > '9')
			return false;
	unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
	if (v > UINT32_MAX)
		return false;
	*out = static_cast<uint32_t>(v);
	return true;
}

int hex_digit(char c) {
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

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

const std::string *header(const WireRequest &req, const char *name) {
	auto it = req.headers.find(name);
	return it == req.headers.end() ? nullptr : &it->second;
}

Connection *find_connection(Store &store, const WireRequest &req) {
	const std::string *token = header(req, kConnectionHeader);
	if (!token || token->empty())
		return nullptr;
	auto it = store.connections.find(*token);
	return it == store.connections.end() ? nullptr : &it->second;
}

// The connection a request acts on, marked as used now; null with `refusal`
// filled when the request names none.
Connection *use_connection(Store &store, const WireRequest &req, WireReply *refusal) {
	Connection *c = find_connection(store, req);
	if (!c) {
		*refusal = refuse(403, CODE_INVALID_USER, "Invalid connection token");
		return nullptr;
	}
	c->last_used = store.clock;
	return c;
}

// Whether the request carries the auth token of the connection's login.
bool holds_auth_token(const Connection &c, const WireRequest &req) {
	const std::string *auth = header(req, kAuthHeader);
	return !c.auth_token.empty() && auth && *auth == c.auth_token;
}

// Parses a JSON body into `doc`; on failure fills `error` with the 400 reply.
bool parse_body(const WireRequest &req, rapidjson::Document &doc, WireReply *error) {
	doc.Parse(req.body.data(), req.body.size());
	if (doc.HasParseError()) {
		char msg[160];
		std::snprintf(msg, sizeof msg, "Malformed JSON: %s at offset %zu",
		              rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset());
		*error = refuse(400, CODE_PARSE_ERROR, msg);
		return false;
	}
	if (!doc.IsObject()) {
		*error = refuse(400, CODE_PARSE_ERROR, "Malformed JSON: the body is not an object");
		return false;
	}
	return true;
}

const rapidjson::Value *member(const rapidjson::Value &v, const char *name) {
	if (!v.IsObject())
		return nullptr;
	auto it = v.FindMember(name);
	return it == v.MemberEnd() ? nullptr : &it->value;
}

std::string text_of(const rapidjson::Value &v) { return std::string(v.GetString(), v.GetStringLength()); }

// Parses the body and reads the string members `a` and `b` of its "Data";
// false with `error` set to the 400 reply (Result Code 16) otherwise, with
// `refusal` as its message when the body parses but lacks one of them.
bool read_data_strings(const WireRequest &req, const char *a, std::string *a_out, const char *b, std::string *b_out,
                       const char *refusal, WireReply *error) {
	rapidjson::Document doc;
	if (!parse_body(req, doc, error))
		return false;
	const rapidjson::Value *data = member(doc, "Data");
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

User *user_of(Store &store, const Connection &c) {
	auto it = store.users.find({c.title, c.account});
	return it == store.users.end() ? nullptr : &it->second;
}

StoredProfile *selected_profile(Store &store, const Connection &c) {
	User *u = user_of(store, c);
	if (!u || c.profile_id == 0)
		return nullptr;
	for (auto &p : u->profiles)
		if (p.id == c.profile_id)
			return &p;
	return nullptr;
}

void drop_oldest_connection(Store &store) {
	auto oldest = store.connections.end();
	for (auto it = store.connections.begin(); it != store.connections.end(); ++it)
		if (oldest == store.connections.end() || it->second.last_used < oldest->second.last_used)
			oldest = it;
	if (oldest != store.connections.end())
		store.connections.erase(oldest);
}

// ---------------------------------------------------------------------------
// Auth service

WireReply on_connect(Store &store, const std::string &rest) {
	size_t slash = rest.find('/');
	int32_t title = 0;
	int32_t version = 0;
	if (slash == std::string::npos || !parse_int32(rest.substr(0, slash), &title) ||
	    !parse_int32(rest.substr(slash + 1), &version))
		return refuse(404, CODE_UNKNOWN, "Unknown path");
	if (version != 1)
		return refuse(400, CODE_UNKNOWN, "Unsupported protocol version " + std::to_string(version));
	static const TitleConfig defaults;
	auto configured = store.titles.find(title);
	const TitleConfig &config = configured == store.titles.end() ? defaults : configured->second;
	if (config.disabled) {
		std::string msg = config.message.empty() ? "Title " + std::to_string(title) + " is disabled" : config.message;
		return refuse(200, CODE_TITLE_DISABLED, msg);
	}
	while (store.connections.size() >= store.limits.connections)
		drop_oldest_connection(store);
	std::string token = random_token();
	Connection c;
	c.title = title;
	c.last_used = store.clock;
	store.connections[token] = c;

	std::map<std::string, std::string> params = config.properties;
	if (params.empty()) {
		params["title_name"] = "Title " + std::to_string(title);
		params["environment"] = "development";
	}
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, CODE_OK, "");
	w.Key("Data");
	w.StartObject();
	w.Key("Token");
	put(w, token);
	w.Key("Params");
	w.StartObject();
	for (const auto &kv : params) {
		w.Key(kv.first.c_str(), static_cast<rapidjson::SizeType>(kv.first.size()));
		put(w, kv.second);
	}
	w.EndObject();
	w.EndObject();
	w.EndObject();
	return reply(200, sb);
}

// Logs the connection in as `account`; 200 with Code 4 when the credential
// is not acceptable, so the client takes its refused-login road.
WireReply on_login(Store &store, Connection &c, const std::string &account, const char *refusal) {
	if (account.empty())
		return refuse(200, CODE_INVALID_USER, refusal);
	auto key = std::make_pair(c.title, account);
	auto it = store.users.find(key);
	if (it == store.users.end()) {
		if (store.users.size() >= store.limits.users)
			return refuse(200, CODE_INVALID_USER, "User limit of the stand-in reached; reset it");
		it = store.users.emplace(key, User{}).first;
	}
	c.account = account;
	c.auth_token = random_token();
	c.profile_id = 0;
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, CODE_OK, "");
	w.Key("Data");
	w.StartObject();
	w.Key("Token");
	put(w, c.auth_token);
	w.Key("UserId");
	w.Uint(it->second.user_id);
	w.EndObject();
	w.EndObject();
	return reply(200, sb);
}

std::string steam_account(const std::string &hex) {
	uint64_t id = 0;
	return parse_steam_ticket(hex, &id) ? std::to_string(id) : std::string();
}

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
	if (u->user_id == 0)
		u->user_id = store.next_user_id++;
	return ok_envelope();
}

WireReply profiles_reply(const User &u, int code, const std::string &message) {
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, code, message);
	w.Key("Data");
	w.StartObject();
	w.Key("Profiles");
	w.StartArray();
	for (const auto &p : u.profiles)
		put_profile(w, p);
	w.EndArray();
	w.EndObject();
	w.EndObject();
	return reply(200, sb);
}

StoredEntity make_entity(Store &store, const char *type, const char *name, const char *data) {
	StoredEntity e;
	e.id = store.next_entity_id++;
	if (store.next_entity_id == 0)
		store.next_entity_id = 1000;
	e.type = type;
	e.name = name;
	e.data = data;
	return e;
}

// The loadout slot value form of the client: a signed id in "%016lli".
std::string slot_value(long long id) {
	char buf[32];
	std::snprintf(buf, sizeof buf, "%016lli", id);
	return buf;
}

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
	if (!u || u->user_id == 0)
		return refuse(403, CODE_INVALID_USER, "User info not registered");
	if (name.size() > store.limits.text)
		return profiles_reply(*u, CODE_UNKNOWN, "Profile name too long");
	if (template_name != "starting_equipment" && template_name != "empty")
		return profiles_reply(*u, CODE_UNKNOWN, "Unknown profile template: " + template_name);
	if (u->profiles.size() >= store.limits.profiles_per_user)
		return profiles_reply(*u, CODE_UNKNOWN, "Profile limit reached");
	StoredProfile p;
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
	if (!found || id == 0)
		return refuse(200, CODE_UNKNOWN, "No profile " + std::to_string(id) + " for this user");
	c.profile_id = id;
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, CODE_OK, "");
	w.Key("Data");
	w.StartObject();
	w.Key("Profile");
	put_profile(w, *found);
	w.EndObject();
	w.EndObject();
	return reply(200, sb);
}

WireReply handle_auth(Store &store, const WireRequest &req) {
	std::string rest;
	const bool get = req.method == "GET";
	const bool post = req.method == "POST";
	if (starts_with(req.path, "/connect/", &rest))
		return get ? on_connect(store, rest) : refuse(405, CODE_UNKNOWN, "Method not allowed");

	const bool known = req.path == "/heartbeat" || req.path == "/disconnect" || req.path == "/profiles" ||
	                   req.path == "/authenticate/user/info" || req.path == "/profiletemplate" ||
	                   req.path.rfind("/authenticate/steam/", 0) == 0 ||
	                   req.path.rfind("/authenticate/xbox/jwt", 0) == 0 ||
	                   req.path.rfind("/authenticate/psn/", 0) == 0 || req.path.rfind("/profile/select/", 0) == 0;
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
		store.connections.erase(*header(req, kConnectionHeader));
		return ok_envelope();
	}
	if (starts_with(req.path, "/authenticate/steam/", &rest))
		return on_login(store, *c, steam_account(rest), "Invalid Steam ticket");
	if (starts_with(req.path, "/authenticate/xbox/jwt", &rest))
		return on_login(store, *c, xbox_account(rest), "Invalid Xbox token");
	if (starts_with(req.path, "/authenticate/psn/", &rest))
		return on_login(store, *c, psn_account(rest), "Invalid PSN code");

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
	starts_with(req.path, "/profile/select/", &rest);
	return on_select_profile(store, *c, rest);
}

// ---------------------------------------------------------------------------
// Data service

struct CommitError {
	int status = 200;
	int code = CODE_OK;
	std::string message;
};

bool fail(CommitError *e, int status, int code, std::string message) {
	e->status = status;
	e->code = code;
	e->message = std::move(message);
	return false;
}

bool check_text(const Limits &limits, const rapidjson::Value &obj, const char *name, std::string *out, CommitError *e) {
	const rapidjson::Value *v = member(obj, name);
	if (!v)
		return true;
	if (!v->IsString())
		return fail(e, 400, CODE_PARSE_ERROR, std::string("Malformed entity: ") + name + " is not a string");
	if (v->GetStringLength() > limits.text)
		return fail(e, 200, CODE_INVALID_TRANSACTION, std::string("Entity ") + name + " too long");
	*out = text_of(*v);
	return true;
}

bool id_value(const rapidjson::Value &v, uint32_t *out) {
	if (v.IsUint()) {
		*out = v.GetUint();
		return true;
	}
	if (v.IsInt()) { // the client's signed ids, such as -1, mean the same 32 bits
		*out = static_cast<uint32_t>(v.GetInt());
		return true;
	}
	return false;
}

bool read_id(const rapidjson::Value &obj, const char *name, uint32_t *out, CommitError *e) {
	const rapidjson::Value *v = member(obj, name);
	if (!v) {
		*out = 0;
		return true;
	}
	if (id_value(*v, out))
		return true;
	return fail(e, 400, CODE_PARSE_ERROR, std::string("Malformed JSON: ") + name + " is not a 32-bit integer");
}

bool read_attrs(const Limits &limits, const rapidjson::Value &obj, std::map<std::string, std::string> *attrs,
                CommitError *e) {
	const rapidjson::Value *v = member(obj, "Attrs");
	if (!v)
		return true;
	if (!v->IsArray())
		return fail(e, 400, CODE_PARSE_ERROR, "Malformed entity: Attrs is not an array");
	for (const auto &a : v->GetArray()) {
		const rapidjson::Value *k = member(a, "Key");
		const rapidjson::Value *val = member(a, "Value");
		if (!k || !k->IsString() || !val || !val->IsString())
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed entity attribute");
		if (k->GetStringLength() > limits.text || val->GetStringLength() > limits.text)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Entity attribute too long");
		(*attrs)[text_of(*k)] = text_of(*val);
	}
	if (attrs->size() > limits.attrs_per_object)
		return fail(e, 200, CODE_INVALID_TRANSACTION, "Too many attributes");
	return true;
}

// An attribute change {"Key","Value"}: Key a non-empty string, Value a
// string or absent (the empty value).
bool read_change(const rapidjson::Value &obj, std::string *key, std::string *value) {
	const rapidjson::Value *k = member(obj, "Key");
	const rapidjson::Value *val = member(obj, "Value");
	if (!k || !k->IsString() || k->GetStringLength() == 0 || (val && !val->IsString()))
		return false;
	*key = text_of(*k);
	*value = val ? text_of(*val) : std::string();
	return true;
}

const rapidjson::Value *array_member(const rapidjson::Value *parent, const char *name, const char *where,
                                     CommitError *e) {
	static const rapidjson::Value empty(rapidjson::kArrayType);
	const rapidjson::Value *v = parent ? member(*parent, name) : nullptr;
	if (!v)
		return &empty;
	if (!v->IsArray()) {
		fail(e, 400, CODE_PARSE_ERROR, std::string("Malformed commit: ") + where + "." + name + " is not an array");
		return nullptr;
	}
	return v;
}

// Entities created by this commit, in order, with their local keys; id 0 in
// the same commit names the first of them still alive, as it does on the
// client until the reply assigns the server ids.
struct Created {
	uint32_t id;
	int32_t oid;
};

StoredEntity *find_entity(StoredProfile &p, uint32_t id) {
	for (auto &e : p.entities)
		if (e.id == id)
			return &e;
	return nullptr;
}

uint32_t resolve_id(const StoredProfile &p, const std::vector<Created> &created, uint32_t id) {
	if (id != 0)
		return id;
	for (const auto &c : created)
		for (const auto &e : p.entities)
			if (e.id == c.id)
				return c.id;
	return 0;
}

// Applies the whole transaction to `p` (a copy); false leaves the caller to
// drop the copy, so a refused commit changes nothing.
bool apply_commit(Store &store, StoredProfile &p, const rapidjson::Document &doc, std::vector<Created> *created,
                  std::vector<uint32_t> *ignored_deletes, CommitError *e) {
	const Limits &limits = store.limits;
	const rapidjson::Value *entities = member(doc, "Entities");
	const rapidjson::Value *profile_attrs = member(doc, "ProfileAttrs");
	if (entities && !entities->IsObject())
		return fail(e, 400, CODE_PARSE_ERROR, "Malformed commit: Entities is not an object");
	if (profile_attrs && !profile_attrs->IsObject())
		return fail(e, 400, CODE_PARSE_ERROR, "Malformed commit: ProfileAttrs is not an object");
	const rapidjson::Value *create = array_member(entities, "Create", "Entities", e);
	const rapidjson::Value *del = create ? array_member(entities, "Delete", "Entities", e) : nullptr;
	const rapidjson::Value *update = del ? array_member(entities, "Update", "Entities", e) : nullptr;
	const rapidjson::Value *entity_attrs = update ? array_member(entities, "EntityAttrs", "Entities", e) : nullptr;
	const rapidjson::Value *set = entity_attrs ? array_member(profile_attrs, "Set", "ProfileAttrs", e) : nullptr;
	const rapidjson::Value *remove = set ? array_member(profile_attrs, "Delete", "ProfileAttrs", e) : nullptr;
	if (!remove)
		return false;

	for (const auto &obj : create->GetArray()) {
		if (!obj.IsObject())
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed commit: Create element is not an object");
		if (p.entities.size() >= limits.entities_per_profile)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Entity limit of the profile reached");
		StoredEntity ent = make_entity(store, "", "", "");
		uint32_t oid = 0;
		if (!check_text(limits, obj, "Type", &ent.type, e) || !check_text(limits, obj, "Name", &ent.name, e) ||
		    !check_text(limits, obj, "Data", &ent.data, e) || !read_id(obj, "Oid", &oid, e) ||
		    !read_attrs(limits, obj, &ent.attrs, e))
			return false;
		created->push_back(Created{ent.id, static_cast<int32_t>(oid)});
		p.entities.push_back(std::move(ent));
	}
	for (const auto &v : del->GetArray()) {
		uint32_t id = 0;
		if (!id_value(v, &id))
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed commit: Delete element is not an integer");
		uint32_t target = resolve_id(p, *created, id);
		if (target == 0)
			continue; // a local entity destroyed before it was ever committed
		auto it =
		    std::find_if(p.entities.begin(), p.entities.end(), [&](const StoredEntity &s) { return s.id == target; });
		// The client queues a deletion for any id it is given, so an id this
		// profile does not hold is already gone: skipping it keeps the rest
		// of the transaction, and other players' entities are never found.
		if (it == p.entities.end()) {
			if (ignored_deletes->size() < 16)
				ignored_deletes->push_back(target);
			continue;
		}
		p.entities.erase(it);
	}
	for (const auto &obj : update->GetArray()) {
		if (!obj.IsObject())
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed commit: Update element is not an object");
		uint32_t id = 0;
		if (!read_id(obj, "EntityId", &id, e))
			return false;
		StoredEntity *target = find_entity(p, resolve_id(p, *created, id));
		if (!target)
			return fail(e, 200, CODE_NO_SUCH_ENTITY, "No such entity: " + std::to_string(id));
		// The client sends the attribute map, which may be empty while the
		// entity has attributes: given keys are set, none are dropped.
		if (!check_text(limits, obj, "Type", &target->type, e) || !check_text(limits, obj, "Name", &target->name, e) ||
		    !check_text(limits, obj, "Data", &target->data, e) || !read_attrs(limits, obj, &target->attrs, e))
			return false;
	}
	std::string key, value;
	for (const auto &obj : entity_attrs->GetArray()) {
		uint32_t oid = 0;
		if (!read_change(obj, &key, &value))
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed entity attribute change");
		if (!read_id(obj, "Oid", &oid, e))
			return false;
		StoredEntity *target = find_entity(p, resolve_id(p, *created, oid));
		if (!target)
			return fail(e, 200, CODE_NO_SUCH_ENTITY, "No such entity: " + std::to_string(oid));
		if (key.size() > limits.text || value.size() > limits.text)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Entity attribute too long");
		target->attrs[key] = value;
		if (target->attrs.size() > limits.attrs_per_object)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Too many attributes");
	}
	for (const auto &obj : set->GetArray()) {
		if (!read_change(obj, &key, &value))
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed profile attribute");
		if (key.size() > limits.text || value.size() > limits.text)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Profile attribute too long");
		p.attrs[key] = value;
		if (p.attrs.size() > limits.attrs_per_object)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Too many profile attributes");
	}
	for (const auto &obj : remove->GetArray()) {
		const rapidjson::Value *k = member(obj, "Key");
		if (!k || !k->IsString())
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed profile attribute removal");
		p.attrs.erase(text_of(*k));
	}
	return true;
}

WireReply on_commit(Store &store, const WireRequest &req, StoredProfile &profile) {
	rapidjson::Document doc;
	WireReply error;
	if (!parse_body(req, doc, &error))
		return error;
	StoredProfile copy = profile;
	std::vector<Created> created;
	std::vector<uint32_t> ignored;
	CommitError e;
	if (!apply_commit(store, copy, doc, &created, &ignored, &e))
		return refuse(e.status, e.code, e.message);
	profile = std::move(copy);
	std::string note;
	for (uint32_t id : ignored)
		note += (note.empty() ? "Deleted ids not held, ignored: " : ", ") + std::to_string(id);

	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, CODE_OK, note);
	w.Key("Created");
	w.StartObject();
	w.Key("Entities");
	w.StartArray();
	for (const auto &c : created)
		if (const StoredEntity *ent = find_entity(profile, c.id))
			put_entity(w, *ent, c.oid);
	w.EndArray();
	w.EndObject();
	w.EndObject();
	return reply(200, sb);
}

WireReply on_load(StoredProfile &profile) {
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, CODE_OK, "");
	w.Key("Entities");
	w.StartArray();
	for (const auto &e : profile.entities)
		put_entity(w, e, -1);
	w.EndArray();
	w.EndObject();
	return reply(200, sb);
}

// Checks both tokens and the selected profile, the gate of the data and item
// services; null with `refusal` filled when the request may not go on.
StoredProfile *player_profile(Store &store, const WireRequest &req, WireReply *refusal) {
	Connection *c = use_connection(store, req, refusal);
	if (!c)
		return nullptr;
	if (!holds_auth_token(*c, req)) {
		*refusal = refuse(403, CODE_INVALID_USER, "Invalid auth token");
		return nullptr;
	}
	StoredProfile *p = selected_profile(store, *c);
	if (!p)
		*refusal = refuse(403, CODE_INVALID_STATE, "No profile selected");
	return p;
}

WireReply handle_data(Store &store, const WireRequest &req) {
	const bool load = req.path == "/data/entities";
	const bool commit = req.path == "/data/transaction/commit";
	if (!load && !commit)
		return refuse(404, CODE_UNKNOWN, "Unknown path");
	if ((load && req.method != "GET") || (commit && req.method != "POST"))
		return refuse(405, CODE_UNKNOWN, "Method not allowed");
	WireReply refusal;
	StoredProfile *p = player_profile(store, req, &refusal);
	if (!p)
		return refusal;
	return load ? on_load(*p) : on_commit(store, req, *p);
}

// ---------------------------------------------------------------------------
// Item service

// Script parameters as the client writes them: an array of {"Key","Value"};
// the object form the message's own reader takes is accepted too.
bool read_script_params(const rapidjson::Document &doc, std::map<std::string, std::string> *params) {
	const rapidjson::Value *v = member(doc, "Params");
	if (!v)
		return true;
	if (!v->IsArray() && !v->IsObject())
		return false;
	auto take = [&](const rapidjson::Value &entry) {
		const rapidjson::Value *k = member(entry, "Key");
		const rapidjson::Value *val = member(entry, "Value");
		if (!k || !k->IsString() || (val && !val->IsString()))
			return false;
		(*params)[text_of(*k)] = val ? text_of(*val) : std::string();
		return true;
	};
	if (v->IsArray()) {
		for (const auto &entry : v->GetArray())
			if (!take(entry))
				return false;
	} else {
		for (const auto &m : v->GetObject())
			if (!take(m.value))
				return false;
	}
	return true;
}

std::string param(const std::map<std::string, std::string> &params, const char *key, const char *fallback) {
	auto it = params.find(key);
	return it == params.end() ? std::string(fallback) : it->second;
}

// open_chest: consumes the entity "chest" (an id, optional), creates "count"
// (1 to 8, default 1) items named "reward", bumps the "value" attribute of
// the entity "counter" (optional), counts "chests_opened" in the profile and
// removes the profile attribute "chest_key" when present.
WireReply script_open_chest(Store &store, StoredProfile &p, const std::map<std::string, std::string> &params) {
	uint32_t chest = 0;
	uint32_t counter = 0;
	int32_t count = 1;
	if (params.count("chest") && !parse_uint32(params.at("chest"), &chest))
		return refuse_with_data(CODE_INVALID_TRANSACTION, "chest is not an entity id");
	if (params.count("counter") && !parse_uint32(params.at("counter"), &counter))
		return refuse_with_data(CODE_INVALID_TRANSACTION, "counter is not an entity id");
	if (params.count("count") && (!parse_int32(params.at("count"), &count) || count < 1 || count > 8))
		return refuse_with_data(CODE_INVALID_TRANSACTION, "count must be 1 to 8");
	if (chest != 0 && !find_entity(p, chest))
		return refuse_with_data(CODE_NO_SUCH_ENTITY, "No such entity: " + std::to_string(chest));
	if (counter != 0 && (counter == chest || !find_entity(p, counter)))
		return refuse_with_data(CODE_NO_SUCH_ENTITY, "No such entity: " + std::to_string(counter));
	if (p.entities.size() - (chest ? 1 : 0) + static_cast<size_t>(count) > store.limits.entities_per_profile)
		return refuse_with_data(CODE_INVALID_TRANSACTION, "Entity limit of the profile reached");
	std::string reward = param(params, "reward", "chest_reward");
	if (reward.size() > store.limits.text)
		return refuse_with_data(CODE_INVALID_TRANSACTION, "reward too long");

	if (chest != 0)
		p.entities.erase(
		    std::find_if(p.entities.begin(), p.entities.end(), [&](const StoredEntity &s) { return s.id == chest; }));
	std::vector<StoredEntity> made;
	for (int32_t i = 0; i < count; ++i) {
		StoredEntity e = make_entity(store, "item", reward.c_str(), "");
		e.attrs["source"] = "open_chest";
		made.push_back(e);
		p.entities.push_back(e);
	}
	std::string counter_value;
	if (counter != 0) {
		StoredEntity *c = find_entity(p, counter);
		counter_value = std::to_string(std::atoll(c->attrs["value"].c_str()) + 1);
		c->attrs["value"] = counter_value;
	}
	const bool first_chest = p.attrs.count("chests_opened") == 0;
	std::string opened = std::to_string(first_chest ? 1 : std::atoll(p.attrs["chests_opened"].c_str()) + 1);
	p.attrs["chests_opened"] = opened;
	std::string old_key;
	const bool had_key = p.attrs.count("chest_key") != 0;
	if (had_key) {
		old_key = p.attrs["chest_key"];
		p.attrs.erase("chest_key");
	}

	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, CODE_OK, "");
	w.Key("Data");
	w.StartObject();
	w.Key("EntityAttrUpdated");
	w.StartArray();
	if (counter != 0)
		put_attribute(w, static_cast<int32_t>(counter), "value", counter_value);
	w.EndArray();
	w.Key("EntitiesCreated");
	w.StartArray();
	for (const auto &e : made)
		put_entity(w, e, -1);
	w.EndArray();
	w.Key("EntitiesDeleted");
	w.StartArray();
	if (chest != 0)
		w.Uint(chest);
	w.EndArray();
	w.Key("ProfileAttrCreated");
	w.StartArray();
	if (first_chest)
		put_attribute(w, 0, "chests_opened", opened);
	w.EndArray();
	w.Key("ProfileAttrUpdated");
	w.StartArray();
	if (!first_chest)
		put_attribute(w, 0, "chests_opened", opened);
	w.EndArray();
	w.Key("ProfileAttrDeleted");
	w.StartArray();
	if (had_key)
		put_attribute(w, 0, "chest_key", old_key);
	w.EndArray();
	w.Key("Params");
	w.StartObject();
	w.Key("script");
	w.String("open_chest");
	w.Key("created");
	put(w, std::to_string(count));
	w.EndObject();
	w.EndObject();
	w.EndObject();
	return reply(200, sb);
}

// fail_with_code: answers Result Code "code" (default 1; 0 counts as 1) with
// the Message "message" and changes nothing.
WireReply script_fail(const std::map<std::string, std::string> &params) {
	int32_t code = 1;
	if (!parse_int32(param(params, "code", "1"), &code) || code == 0)
		code = 1;
	return refuse_with_data(code, param(params, "message", "Script failed"));
}

WireReply handle_item(Store &store, const WireRequest &req) {
	std::string rest;
	if (!starts_with(req.path, "/run/", &rest))
		return refuse(404, CODE_UNKNOWN, "Unknown path");
	size_t slash = rest.find('/');
	int32_t session = 0;
	if (slash == std::string::npos || slash == 0 || !parse_int32(rest.substr(slash + 1), &session))
		return refuse(404, CODE_UNKNOWN, "Unknown path");
	if (req.method != "POST")
		return refuse(405, CODE_UNKNOWN, "Method not allowed");
	WireReply refusal;
	StoredProfile *p = player_profile(store, req, &refusal);
	if (!p)
		return refusal;
	rapidjson::Document doc;
	WireReply error;
	if (!parse_body(req, doc, &error))
		return error;
	std::map<std::string, std::string> params;
	if (!read_script_params(doc, &params))
		return refuse(400, CODE_PARSE_ERROR, "Malformed script parameters");
	std::string script = rest.substr(0, slash);
	if (script == "open_chest")
		return script_open_chest(store, *p, params);
	if (script == "fail_with_code")
		return script_fail(params);
	return refuse_with_data(CODE_UNKNOWN, "Unknown script: " + script);
}

} // namespace

const char *service_name(Service s) {
	switch (s) {
	case Service::auth:
		return "auth";
	case Service::data:
		return "data";
	case Service::item:
		return "item";
	}
	return "?";
}

std::string envelope_json(int code, const std::string &message) {
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, code, message);
	w.EndObject();
	return std::string(sb.GetString(), sb.GetSize());
}

std::string envelope_with_data_json(int code, const std::string &message) {
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, code, message);
	w.Key("Data");
	w.StartObject();
	w.EndObject();
	w.EndObject();
	return std::string(sb.GetString(), sb.GetSize());
}

std::string random_token() {
	unsigned char bytes[32];
	if (RAND_bytes(bytes, sizeof bytes) != 1) {
		std::fprintf(stderr, "backend_standin: no random bytes for a token\n");
		std::abort();
	}
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned char b : bytes) {
		out.push_back(digits[b >> 4]);
		out.push_back(digits[b & 15]);
	}
	return out;
}

bool parse_steam_ticket(const std::string &hex, uint64_t *steam_id) {
	std::string bytes;
	if (hex.size() > 4096 || !decode_hex(hex, &bytes) || bytes.size() < 20 || bytes.compare(0, 4, "LKST") != 0)
		return false;
	uint64_t id = 0;
	for (int i = 7; i >= 0; --i)
		id = (id << 8) | static_cast<unsigned char>(bytes[4 + i]);
	if (id == 0)
		return false;
	*steam_id = id;
	return true;
}

RequestScope resolve_scope(Store &store, const WireRequest &req) {
	std::lock_guard<std::mutex> lock(store.mutex);
	RequestScope scope;
	std::string rest;
	if (req.service == Service::auth && starts_with(req.path, "/connect/", &rest)) {
		int32_t title = 0;
		if (parse_int32(rest.substr(0, rest.find('/')), &title)) {
			scope.has_title = true;
			scope.title = title;
		}
		return scope;
	}
	if (Connection *c = find_connection(store, req)) {
		scope.has_title = true;
		scope.title = c->title;
		scope.player = c->account;
	}
	if (req.service == Service::auth) {
		if (starts_with(req.path, "/authenticate/steam/", &rest))
			scope.player = steam_account(rest);
		else if (starts_with(req.path, "/authenticate/xbox/jwt", &rest))
			scope.player = xbox_account(rest);
		else if (starts_with(req.path, "/authenticate/psn/", &rest))
			scope.player = psn_account(rest);
	}
	return scope;
}

WireReply handle_request(Store &store, const WireRequest &req) {
	std::lock_guard<std::mutex> lock(store.mutex);
	++store.clock;
	try {
		switch (req.service) {
		case Service::auth:
			return handle_auth(store, req);
		case Service::data:
			return handle_data(store, req);
		case Service::item:
			return handle_item(store, req);
		}
	} catch (const std::exception &ex) { // bad_alloc and the like: answer, never die
		return refuse(500, CODE_UNKNOWN, std::string("Stand-in error: ") + ex.what());
	}
	return refuse(404, CODE_UNKNOWN, "Unknown path");
}

void reset_store(Store &store) {
	std::lock_guard<std::mutex> lock(store.mutex);
	store.titles.clear();
	store.connections.clear();
	store.users.clear();
}

bool configure_title(Store &store, int32_t title, const TitleConfig &config) {
	std::lock_guard<std::mutex> lock(store.mutex);
	if (store.titles.size() >= store.limits.titles && store.titles.count(title) == 0)
		return false;
	store.titles[title] = config;
	return true;
}

} // namespace backend_standin
