// Test control of the stand-in: fault rules that replace or delay replies,
// the log of requests received, and the control port's JSON interface.
//
// Control interface (plain HTTP on 127.0.0.1, control port, JSON bodies):
//
//   GET    /control/health {"status":"ok","pid":N,"ports":{"auth":..,"data":..,"item":..,"control":..,"unpinned":..}}
//   POST   /control/reset      forgets every connection, user, title setting,
//                              fault rule and recorded request
//   POST   /control/faults     adds a rule, answers {"id":N}:
//       {"path":"/heartbeat",          prefix of the request path (required)
//        "method":"GET",               optional; any method when absent
//        "service":"auth",             optional: auth, data or item
//        "scope":{"title":5} or {"player":"76561198000000001"},  optional
//        "action":"status"|"result"|"malformed"|"empty"|"delay"|"close",
//        "status":500,                 HTTP status (default 500 for "status", else 200)
//        "code":17, "message":"..",    Result Code and Message ("result"; "status" too)
//        "body":"..",                  exact body instead of the default ("status")
//        "delay_ms":250,               wait before acting (0..60000); "delay" then
//                                      serves the request normally
//        "count":1}                    times the rule applies; unlimited when absent
//     "malformed" answers a truncated JSON text, "empty" an empty body, "close"
//     shuts the TLS connection down without any reply (libcurl retries such a
//     request once on a fresh connection when the closed one was reused, so
//     a "close" meant to fail a client that reuses connections needs a count
//     of 2 or more). A faulted request never
//     reaches the service, so it changes no state. Rules are tried in the order
//     added; the first that matches and has uses left wins. A player is the
//     Steam id in decimal, "xbox:" + token text or "psn:" + code.
//   GET    /control/faults     {"faults":[rule + "id","hits","remaining"]}; used-up rules
//                              (remaining 0) stay listed until the table of 256 needs room
//   DELETE /control/faults     removes all rules, or with ?title=N or ?player=P
//                              only the rules of that scope; /control/faults/ID one rule
//   GET    /control/requests   {"count":N,"next":SEQ,"dropped":D,"requests":[{"seq","service",
//                              "method","path","headers":{..},"body","body_truncated",
//                              "title","player","status","fault"}]}, oldest first;
//                              filters ?title= ?player= ?path= (prefix) ?service=
//                              ?method= ?since=SEQ (only later ones) ?limit=N
//   DELETE /control/requests   empties the log
//   POST   /control/titles     {"title":5,"disabled":true,"message":"..","properties":{"k":"v"}}
//                              a disabled title answers connect with Result Code 17
//
// The log keeps the last `log_capacity` requests within `max_log_bytes`, at
// most `body_capacity` bytes of each body and `max_headers` headers; control
// bodies are limited like service bodies.
#pragma once

#include "backend_standin/protocol.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace backend_standin {

enum class FaultKind { status, result, malformed, empty, delay, close };

struct FaultRule {
	uint64_t id = 0;
	std::string path_prefix;
	std::string method;  // empty: any
	std::string service; // empty: any
	bool has_title = false;
	int32_t title = 0;
	std::string player; // empty: any
	FaultKind kind = FaultKind::status;
	int status = 0;
	int code = 1;
	std::string message;
	bool has_body = false;
	std::string body;
	int delay_ms = 0;
	int64_t remaining = -1; // -1: unlimited
	uint64_t hits = 0;
};

/// What to do with one request; `matched` false means serve it normally.
struct FaultAction {
	bool matched = false;
	FaultKind kind = FaultKind::status;
	int delay_ms = 0;
	WireReply reply; // the faulted reply, for status/result/malformed/empty
	std::string name;
};

struct RecordedRequest {
	uint64_t seq = 0;
	Service service = Service::auth;
	std::string method;
	std::string path;
	std::string target;
	std::map<std::string, std::string> headers;
	std::string body;
	bool body_truncated = false;
	RequestScope scope;
	int status = 0;
	std::string fault;
	size_t bytes = 0; // what the entry holds, for the log's byte budget
};

struct Control {
	std::mutex mutex;
	std::vector<FaultRule> rules;
	std::deque<RecordedRequest> log;
	size_t max_rules = 256;
	size_t log_capacity = 2000;
	size_t body_capacity = 64 * 1024;
	size_t max_headers = 64; // recorded per request, names cut at 256 bytes, values at 4096
	size_t max_log_bytes = 32 * 1024 * 1024;
	size_t log_bytes = 0;
	uint64_t next_seq = 1;
	uint64_t next_rule_id = 1;
	uint64_t dropped = 0;
};

/// Finds the first rule for the request and uses it up once. Thread-safe.
FaultAction take_fault(Control &control, const WireRequest &req, const RequestScope &scope);

/// Appends the request and its outcome to the bounded log. Thread-safe.
void record_request(Control &control, const WireRequest &req, const RequestScope &scope, int status,
                    const std::string &fault);

/// Serves one control request; query holds the URL parameters. Never throws.
WireReply handle_control(Control &control, Store &store, const std::string &method, const std::string &path,
                         const std::multimap<std::string, std::string> &query, const std::string &body,
                         const std::string &health_json);

} // namespace backend_standin
