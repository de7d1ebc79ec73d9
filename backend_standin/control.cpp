// Fault rules, the request log and the control port's handlers.
#include "backend_standin/control.h"

#include "backend_standin/services.h"

#include <algorithm>
#include <cstdlib>

namespace backend_standin {

namespace {

using detail::JsonWriter;
using detail::put;
using detail::reply;

// Keeps the fault rules and the request log, and answers the control port that edits them.
// handle_control picks a handler by path and method; rules it adds are later matched and used up
// by take_fault, while record_request appends finished requests that list_requests can filter and
// return. Rules and log share control.mutex, which is taken after input has been parsed where
// possible. Title settings and the store part of a reset go to the Store through its own
// functions, outside that lock.
WireReply control_error(int status, const std::string &message) {
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	w.Key("error");
	put(w, message);
	w.EndObject();
	return reply(status, sb);
}

WireReply control_ok() { return WireReply{200, "{\"ok\":true}"}; }

const char *kind_name(FaultKind k) {
	switch (k) {
	case FaultKind::status:
		return "status";
	case FaultKind::result:
		return "result";
	case FaultKind::malformed:
		return "malformed";
	case FaultKind::empty:
		return "empty";
	case FaultKind::delay:
		return "delay";
	case FaultKind::close:
		return "close";
	}
	// Reached only by a value outside the enumeration, since each kind returns above.
	return "?";
}

// Compares against kind_name, so parsing and listing share one spelling. A new kind must also be
// added to this array or rules cannot name it. An empty name matches nothing.
bool kind_from_name(const std::string &s, FaultKind *k) {
	static const FaultKind all[] = {FaultKind::status, FaultKind::result, FaultKind::malformed,
	                                FaultKind::empty,  FaultKind::delay,  FaultKind::close};
	for (FaultKind c : all)
		if (s == kind_name(c)) {
			*k = c;
			return true;
		}
	return false;
}

// Null means the parameter is absent, which differs from present but empty. The pointer refers
// into `q` and is valid only while that map is unchanged.
const std::string *query_value(const std::multimap<std::string, std::string> &q, const char *key) {
	auto it = q.find(key);
	return it == q.end() ? nullptr : &it->second;
}

bool to_int64(const std::string &s, long long *out) {
	if (s.empty() || s.size() > 19)
		return false;
	char *end = nullptr;
	long long v = std::strtoll(s.c_str(), &end, 10);
	// strtoll stops at the first character it cannot use, so "12x" leaves `end` on the x and is
	// refused. `out` keeps its old value on failure.
	if (*end != '\0')
		return false;
	*out = v;
	return true;
}

// Both conditions must hold when both are set. A request with no known title cannot match a title
// scope, and an empty player places no restriction.
bool scope_matches(bool has_title, int32_t title, const std::string &player, const RequestScope &scope) {
	if (has_title && (!scope.has_title || scope.title != title))
		return false;
	if (!player.empty() && scope.player != player)
		return false;
	return true;
}

// Reads a rule from the POST body; returns an empty text or the reason it
// was refused.
std::string parse_rule(const std::string &body, FaultRule *rule) {
	rapidjson::Document doc;
	doc.Parse(body.data(), body.size());
	if (doc.HasParseError() || !doc.IsObject())
		return "the body is not a JSON object";
	// An absent member counts as success and leaves the default in place. Required members
	// therefore need the extra tests made by the callers below. A string over 65536 bytes is
	// refused like a wrong type.
	auto str = [&](const char *name, std::string *out) -> bool {
		auto it = doc.FindMember(name);
		if (it == doc.MemberEnd())
			return true;
		if (!it->value.IsString() || it->value.GetStringLength() > 64 * 1024)
			return false;
		*out = std::string(it->value.GetString(), it->value.GetStringLength());
		return true;
	};
	auto num = [&](const char *name, long long lo, long long hi, long long *out) -> bool {
		auto it = doc.FindMember(name);
		if (it == doc.MemberEnd())
			return true;
		// A number written with a fraction, such as 250.0, is not an Int64 to rapidjson and is
		// refused. The bounds are inclusive.
		if (!it->value.IsInt64() || it->value.GetInt64() < lo || it->value.GetInt64() > hi)
			return false;
		*out = it->value.GetInt64();
		return true;
	};
	std::string action;
	if (!str("path", &rule->path_prefix) || rule->path_prefix.empty() || rule->path_prefix[0] != '/')
		return "\"path\" must be a path prefix starting with /";
	if (!str("method", &rule->method))
		return "\"method\" must be a string";
	if (!str("service", &rule->service) ||
	    !(rule->service.empty() || rule->service == "auth" || rule->service == "data" || rule->service == "item"))
		return "\"service\" must be auth, data or item";
	// A missing action leaves the text empty, which names no kind, so this one test covers both
	// absent and unknown actions.
	if (!str("action", &action) || !kind_from_name(action, &rule->kind))
		return "\"action\" must be status, result, malformed, empty, delay or close";
	// The default status depends on the kind, so the action has to be parsed before this line.
	long long status = rule->kind == FaultKind::status ? 500 : 200;
	long long code = 1;
	long long delay = 0;
	// -1 stands for unlimited. A client cannot send it, or 0, because the accepted range starts at
	// 1; 0 is reached only by using a rule up.
	long long count = -1;
	if (!num("status", 100, 599, &status))
		return "\"status\" must be an HTTP status";
	if (!num("code", INT32_MIN, INT32_MAX, &code))
		return "\"code\" must be a 32-bit integer";
	if (!num("delay_ms", 0, 60000, &delay))
		return "\"delay_ms\" must be 0 to 60000";
	if (!num("count", 1, 1000000, &count))
		return "\"count\" must be 1 or more";
	if (!str("message", &rule->message))
		return "\"message\" must be a string";
	auto body_it = doc.FindMember("body");
	if (body_it != doc.MemberEnd()) {
		if (!str("body", &rule->body))
			return "\"body\" must be a string";
		// Records that a body was given at all, so "body":"" produces an empty reply instead of
		// the default envelope.
		rule->has_body = true;
	}
	auto scope_it = doc.FindMember("scope");
	if (scope_it != doc.MemberEnd()) {
		const rapidjson::Value &s = scope_it->value;
		if (!s.IsObject())
			return "\"scope\" must be an object";
		auto t = s.FindMember("title");
		if (t != s.MemberEnd()) {
			if (!t->value.IsInt())
				return "\"scope\".\"title\" must be a 32-bit integer";
			// Title 0 is a valid value, so a flag marks whether the rule is bound to a title.
			rule->has_title = true;
			rule->title = t->value.GetInt();
		}
		auto p = s.FindMember("player");
		if (p != s.MemberEnd()) {
			// An empty player is refused because the rule would then read as "any player" and
			// apply more widely than asked.
			if (!p->value.IsString() || p->value.GetStringLength() == 0)
				return "\"scope\".\"player\" must be a non-empty string";
			rule->player = p->value.GetString();
		}
	}
	// The casts lose nothing, as the ranges checked above all fit in an int.
	rule->status = static_cast<int>(status);
	rule->code = static_cast<int>(code);
	rule->delay_ms = static_cast<int>(delay);
	rule->remaining = count;
	return std::string();
}

void put_rule(JsonWriter &w, const FaultRule &r) {
	w.StartObject();
	w.Key("id");
	w.Uint64(r.id);
	w.Key("path");
	put(w, r.path_prefix);
	w.Key("method");
	put(w, r.method);
	w.Key("service");
	put(w, r.service);
	w.Key("scope");
	// The scope object is written even for an unscoped rule, where it is simply {}.
	w.StartObject();
	if (r.has_title) {
		w.Key("title");
		w.Int(r.title);
	}
	if (!r.player.empty()) {
		w.Key("player");
		put(w, r.player);
	}
	w.EndObject();
	w.Key("action");
	w.String(kind_name(r.kind));
	w.Key("status");
	w.Int(r.status);
	w.Key("code");
	w.Int(r.code);
	w.Key("message");
	put(w, r.message);
	w.Key("delay_ms");
	w.Int(r.delay_ms);
	w.Key("hits");
	w.Uint64(r.hits);
	w.Key("remaining");
	w.Int64(r.remaining);
	w.EndObject();
}

WireReply list_requests(Control &control, const std::multimap<std::string, std::string> &q) {
	bool has_title = false;
	int32_t title = 0;
	long long since = 0;
	long long limit = -1;
	long long v = 0;
	if (const std::string *t = query_value(q, "title")) {
		if (!to_int64(*t, &v) || v < INT32_MIN || v > INT32_MAX)
			return control_error(400, "title must be a 32-bit integer");
		has_title = true;
		title = static_cast<int32_t>(v);
	}
	if (const std::string *s = query_value(q, "since"))
		if (!to_int64(*s, &since))
			return control_error(400, "since must be a number");
	if (const std::string *l = query_value(q, "limit"))
		if (!to_int64(*l, &limit) || limit < 0)
			return control_error(400, "limit must be a number");
	const std::string *player = query_value(q, "player");
	const std::string *path = query_value(q, "path");
	const std::string *service = query_value(q, "service");
	const std::string *method = query_value(q, "method");

	std::lock_guard<std::mutex> lock(control.mutex);
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	w.Key("requests");
	w.StartArray();
	long long count = 0;
	for (const RecordedRequest &r : control.log) {
		if (static_cast<long long>(r.seq) <= since)
			continue;
		if (!scope_matches(has_title, title, player ? *player : std::string(), r.scope))
			continue;
		if (path && r.path.compare(0, path->size(), *path) != 0)
			continue;
		if (service && *service != service_name(r.service))
			continue;
		if (method && *method != r.method)
			continue;
		if (limit >= 0 && count >= limit)
			break;
		++count;
		w.StartObject();
		w.Key("seq");
		w.Uint64(r.seq);
		w.Key("service");
		w.String(service_name(r.service));
		w.Key("method");
		put(w, r.method);
		w.Key("path");
		put(w, r.path);
		w.Key("target");
		put(w, r.target);
		w.Key("headers");
		w.StartObject();
		for (const auto &h : r.headers) {
			w.Key(h.first.c_str(), static_cast<rapidjson::SizeType>(h.first.size()));
			put(w, h.second);
		}
		w.EndObject();
		w.Key("body");
		put(w, r.body);
		w.Key("body_truncated");
		w.Bool(r.body_truncated);
		w.Key("title");
		if (r.scope.has_title)
			w.Int(r.scope.title);
		else
			w.Null();
		w.Key("player");
		put(w, r.scope.player);
		w.Key("status");
		w.Int(r.status);
		w.Key("fault");
		put(w, r.fault);
		w.EndObject();
	}
	w.EndArray();
	w.Key("count");
	w.Int64(count);
	w.Key("next");
	w.Uint64(control.next_seq - 1);
	w.Key("dropped");
	w.Uint64(control.dropped);
	w.EndObject();
	return reply(200, sb);
}

WireReply delete_faults(Control &control, const std::string &path, const std::multimap<std::string, std::string> &q) {
	std::lock_guard<std::mutex> lock(control.mutex);
	const std::string prefix = "/control/faults/";
	if (path.compare(0, prefix.size(), prefix) == 0) {
		long long id = 0;
		// An empty or non-numeric id gets the same 404 as an id that is not in the table.
		if (!to_int64(path.substr(prefix.size()), &id))
			return control_error(404, "no such rule");
		for (auto it = control.rules.begin(); it != control.rules.end(); ++it)
			if (static_cast<long long>(it->id) == id) {
				// The erase invalidates the iterator, so the function returns at once. Ids are
				// unique, so there is nothing further to look for.
				control.rules.erase(it);
				return control_ok();
			}
		return control_error(404, "no such rule");
	}
	const std::string *title = query_value(q, "title");
	const std::string *player = query_value(q, "player");
	long long t = 0;
	if (title && !to_int64(*title, &t))
		return control_error(400, "title must be a number");
	std::vector<FaultRule> kept;
	for (const FaultRule &r : control.rules) {
		// With no filter everything goes. With ?title=5, rules bound to title 5 go and rules
		// without a title stay. When both filters are given, matching either one is enough.
		bool drop = (!title && !player) || (title && r.has_title && r.title == t) || (player && r.player == *player);
		if (!drop)
			kept.push_back(r);
	}
	// The survivors keep their order, which matters because take_fault uses the first match.
	control.rules.swap(kept);
	return control_ok();
}

WireReply configure_title_request(Store &store, const std::string &body) {
	rapidjson::Document doc;
	doc.Parse(body.data(), body.size());
	if (doc.HasParseError() || !doc.IsObject())
		return control_error(400, "the body is not a JSON object");
	auto t = doc.FindMember("title");
	if (t == doc.MemberEnd() || !t->value.IsInt())
		return control_error(400, "\"title\" must be a 32-bit integer");
	// Starts from defaults, so members left out of the body are passed on as defaults and not as
	// the title's earlier settings. The store is touched only after every member has been checked,
	// so a refused body changes nothing.
	TitleConfig config;
	auto d = doc.FindMember("disabled");
	if (d != doc.MemberEnd()) {
		if (!d->value.IsBool())
			return control_error(400, "\"disabled\" must be a boolean");
		config.disabled = d->value.GetBool();
	}
	auto m = doc.FindMember("message");
	if (m != doc.MemberEnd()) {
		if (!m->value.IsString())
			return control_error(400, "\"message\" must be a string");
		config.message = std::string(m->value.GetString(), m->value.GetStringLength());
	}
	auto p = doc.FindMember("properties");
	if (p != doc.MemberEnd()) {
		if (!p->value.IsObject() || p->value.MemberCount() > 256)
			return control_error(400, "\"properties\" must be an object of at most 256 strings");
		for (const auto &kv : p->value.GetObject()) {
			if (!kv.value.IsString())
				return control_error(400, "\"properties\" values must be strings");
			// If a property name is repeated in the body, the last value wins.
			config.properties[std::string(kv.name.GetString(), kv.name.GetStringLength())] =
			    std::string(kv.value.GetString(), kv.value.GetStringLength());
		}
	}
	if (!configure_title(store, t->value.GetInt(), config))
		return control_error(507, "title table full; reset the stand-in");
	return control_ok();
}

} // namespace

FaultAction take_fault(Control &control, const WireRequest &req, const RequestScope &scope) {
	FaultAction action;
	std::lock_guard<std::mutex> lock(control.mutex);
	for (FaultRule &r : control.rules) {
		if (r.remaining == 0)
			continue;
		// A plain text prefix, not a path segment: "/connect/5" also matches "/connect/55/1".
		if (req.path.compare(0, r.path_prefix.size(), r.path_prefix) != 0)
			continue;
		if (!r.method.empty() && r.method != req.method)
			continue;
		if (!r.service.empty() && r.service != service_name(req.service))
			continue;
		if (!scope_matches(r.has_title, r.title, r.player, scope))
			continue;
		// Only positive counts go down, so -1 stays unlimited. A count of 2 goes to 1, then 0,
		// after which the test at the top of the loop skips the rule.
		if (r.remaining > 0)
			--r.remaining;
		++r.hits;
		action.matched = true;
		action.kind = r.kind;
		// Copied for every kind, so any fault can carry a wait. The waiting is left to the caller,
		// and the lock is not held for it.
		action.delay_ms = r.delay_ms;
		action.name = kind_name(r.kind);
		action.reply.status = r.status;
		switch (r.kind) {
		case FaultKind::status:
			action.reply.body =
			    r.has_body ? r.body : envelope_json(r.code, r.message.empty() ? "Injected HTTP status" : r.message);
			break;
		case FaultKind::result:
			// "Data" keeps readers that need it (the script reply) on the
			// Result Code road instead of a parse failure.
			action.reply.body = envelope_with_data_json(r.code, r.message);
			break;
		case FaultKind::malformed:
			action.reply.body = "{\"Result\":{\"Code\":0,\"Mess";
			break;
		case FaultKind::empty:
			action.reply.body.clear();
			break;
		// These two need no reply body; the caller acts on `kind`.
		case FaultKind::delay:
		case FaultKind::close:
			break;
		}
		// Stops at the first match, so later rules keep their uses and hit counts.
		break;
	}
	return action;
}

void record_request(Control &control, const WireRequest &req, const RequestScope &scope, int status,
                    const std::string &fault) {
	RecordedRequest r;
	r.service = req.service;
	r.method = req.method;
	r.path = req.path.substr(0, 8192);
	r.target = req.target.substr(0, 8192);
	for (const auto &h : req.headers) {
		if (r.headers.size() >= control.max_headers)
			break;
		r.headers[h.first.substr(0, 256)] = h.second.substr(0, 4096);
	}
	r.body = req.body.substr(0, control.body_capacity);
	r.body_truncated = req.body.size() > control.body_capacity;
	r.scope = scope;
	r.status = status;
	r.fault = fault;
	r.bytes = r.path.size() + r.target.size() + r.body.size();
	for (const auto &h : r.headers)
		r.bytes += h.first.size() + h.second.size();
	std::lock_guard<std::mutex> lock(control.mutex);
	r.seq = control.next_seq++;
	control.log_bytes += r.bytes;
	control.log.push_back(std::move(r));
	while (control.log.size() > control.log_capacity ||
	       (control.log_bytes > control.max_log_bytes && control.log.size() > 1)) {
		control.log_bytes -= control.log.front().bytes;
		control.log.pop_front();
		++control.dropped;
	}
}

WireReply handle_control(Control &control, Store &store, const std::string &method, const std::string &path,
                         const std::multimap<std::string, std::string> &query, const std::string &body,
                         const std::string &health_json) {
	try {
		if (path == "/control/health" && method == "GET")
			return WireReply{200, health_json};
		if (path == "/control/reset" && method == "POST") {
			reset_store(store);
			std::lock_guard<std::mutex> lock(control.mutex);
			// The sequence and rule id counters are not reset, so a `since` value or rule id held
			// from before cannot refer to something newer.
			control.rules.clear();
			control.log.clear();
			control.log_bytes = 0;
			return control_ok();
		}
		if (path == "/control/faults" && method == "POST") {
			FaultRule rule;
			std::string why = parse_rule(body, &rule);
			if (!why.empty())
				return control_error(400, why);
			std::lock_guard<std::mutex> lock(control.mutex);
			// Used-up rules stay listed for their hit counts until room is needed.
			if (control.rules.size() >= control.max_rules) {
				// Takes the earliest used-up rule and frees just the one place needed. If every
				// rule still has uses left, the new one is refused so that no active fault
				// disappears.
				auto used = std::find_if(control.rules.begin(), control.rules.end(),
				                         [](const FaultRule &r) { return r.remaining == 0; });
				if (used == control.rules.end())
					return control_error(507, "too many live fault rules; delete some first");
				control.rules.erase(used);
			}
			// Assigned after the last possible refusal, so a rejected rule consumes no id.
			rule.id = control.next_rule_id++;
			control.rules.push_back(rule);
			return WireReply{200, "{\"id\":" + std::to_string(rule.id) + "}"};
		}
		if (path == "/control/faults" && method == "GET") {
			std::lock_guard<std::mutex> lock(control.mutex);
			rapidjson::StringBuffer sb;
			JsonWriter w(sb);
			w.StartObject();
			w.Key("faults");
			w.StartArray();
			for (const FaultRule &r : control.rules)
				put_rule(w, r);
			w.EndArray();
			w.EndObject();
			return reply(200, sb);
		}
		if ((path == "/control/faults" || path.rfind("/control/faults/", 0) == 0) && method == "DELETE")
			return delete_faults(control, path, query);
		if (path == "/control/requests" && method == "GET")
			return list_requests(control, query);
		if (path == "/control/requests" && method == "DELETE") {
			std::lock_guard<std::mutex> lock(control.mutex);
			// Entries cleared here are not added to `dropped`, which counts evictions only.
			control.log.clear();
			control.log_bytes = 0;
			return control_ok();
		}
		if (path == "/control/titles" && method == "POST")
			return configure_title_request(store, body);
	} catch (const std::exception &ex) {
		return control_error(500, std::string("stand-in error: ") + ex.what());
	}
	// A known path with the wrong method also ends here as 404, unlike the auth service, which
	// answers 405.
	return control_error(404, "unknown control path or method");
}

} // namespace backend_standin
