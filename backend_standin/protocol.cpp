// The protocol's front: takes the store's mutex, dispatches a request to its
// service (auth_service.cpp, data_service.cpp, item_service.cpp) and keeps
// the connection and store helpers those services share, with the scope
// lookup that fault rules and the request log use.
#include "backend_standin/services.h"

#include <cstdlib>
#include <cstring>

namespace backend_standin {
namespace detail {

namespace {

Connection *find_connection(Store &store, const WireRequest &req) {
	const std::string *token = header(req, kConnectionHeader);
	if (!token || token->empty())
		return nullptr;
	auto it = store.connections.find(*token);
	return it == store.connections.end() ? nullptr : &it->second;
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

} // namespace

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

const std::string *header(const WireRequest &req, const char *name) {
	auto it = req.headers.find(name);
	return it == req.headers.end() ? nullptr : &it->second;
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

User *user_of(Store &store, const Connection &c) {
	auto it = store.users.find({c.title, c.account});
	return it == store.users.end() ? nullptr : &it->second;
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

StoredEntity *find_entity(StoredProfile &p, uint32_t id) {
	for (auto &e : p.entities)
		if (e.id == id)
			return &e;
	return nullptr;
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

} // namespace detail

using namespace detail;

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
	if (req.service == Service::auth)
		if (const LoginPath *login = login_path(req.path, &rest))
			scope.player = login->account(rest);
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
