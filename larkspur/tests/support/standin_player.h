// A logged-in player of the local backend stand-in, made without the hub:
// connect, Steam login, user info, a profile from a template and its
// selection, straight over the stand-in's HTTPS API with the library's pinned
// keys; plus the control port's fault rules and request log for that player's
// title. The managers' tests then hand the two tokens to the library's
// transport as default headers, as the hub would.
#pragma once

#include "larkspur/rest_transport_curl.h"
#include "larkspur/tests/support/standin_control.h"

#include <curl/curl.h>
#include <rapidjson/document.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace larkspur_test {

struct StandinReply {
	long status = 0;
	std::string body;
	rapidjson::Document json() const {
		rapidjson::Document d;
		d.Parse(body.c_str());
		return d;
	}
};

inline size_t standin_collect(char *data, size_t size, size_t count, void *user) {
	static_cast<std::string *>(user)->append(data, size * count);
	return size * count;
}

/// One request to 127.0.0.1:port over TLS, the server checked by the
/// library's pinned keys only.
inline StandinReply standin_call(const char *method, int port, const std::string &path,
                                 const std::vector<std::string> &headers = {}, const std::string &body = "") {
	StandinReply r;
	CURL *h = curl_easy_init();
	std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
	curl_easy_setopt(h, CURLOPT_URL, url.c_str());
	curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, standin_collect);
	curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
	curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
	curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
	curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
	curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, larkspur::RestTransportCurl::pinned_keys());
	curl_slist *list = nullptr;
	if (std::string(method) == "POST") {
		list = curl_slist_append(list, "Content-Type: application/json");
		curl_easy_setopt(h, CURLOPT_POST, 1L);
		curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
		curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
	}
	for (const std::string &line : headers)
		list = curl_slist_append(list, line.c_str());
	curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
	if (curl_easy_perform(h) == CURLE_OK)
		curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
	curl_slist_free_all(list);
	curl_easy_cleanup(h);
	return r;
}

struct StandinPlayer {
	int title = 0;
	uint64_t steam_id = 0;
	std::string connection_token;
	std::string auth_token;
	int profile_id = 0;
	std::string error; // empty when every step succeeded

	bool ok() const { return error.empty(); }
	std::vector<std::string> headers() const {
		return {"x-lk-connection-token: " + connection_token, "x-lk-auth-token: " + auth_token};
	}
};

/// The stand-in's ticket form: "LKST", the Steam id little-endian, 12 more
/// bytes; as upper-case hex.
inline std::string standin_ticket(uint64_t steam_id) {
	std::string bytes = "LKST";
	for (int i = 0; i < 8; ++i)
		bytes.push_back(static_cast<char>((steam_id >> (8 * i)) & 0xff));
	for (int i = 0; i < 12; ++i)
		bytes.push_back(static_cast<char>(i * 37 + 11));
	static const char digits[] = "0123456789ABCDEF";
	std::string hex;
	for (unsigned char b : bytes) {
		hex.push_back(digits[b >> 4]);
		hex.push_back(digits[b & 15]);
	}
	return hex;
}

/// A Steam id no earlier run against the same stand-in used.
inline uint64_t standin_fresh_steam_id() {
	static uint64_t next = 0;
	return 76561198500000000ull + static_cast<uint64_t>(getpid()) * 1000 + ++next;
}

/// Connects to the title, logs a fresh player in and selects a new profile
/// made from the template; error names the step that failed.
inline StandinPlayer standin_login(int title, const char *profile_template = "starting_equipment") {
	const int auth = 18441;
	StandinPlayer p;
	p.title = title;
	p.steam_id = standin_fresh_steam_id();
	auto step = [&p](const char *what, const StandinReply &r) {
		rapidjson::Document d = r.json();
		bool good = r.status == 200 && d.IsObject() && d.HasMember("Result") && d["Result"].IsObject() &&
		            d["Result"].HasMember("Code") && d["Result"]["Code"] == 0;
		if (!good && p.error.empty())
			p.error = std::string(what) + ": " + std::to_string(r.status) + " " + r.body;
		return good;
	};
	StandinReply c = standin_call("GET", auth, "/connect/" + std::to_string(title) + "/1");
	if (!step("connect", c))
		return p;
	p.connection_token = c.json()["Data"]["Token"].GetString();
	StandinReply a = standin_call("GET", auth, "/authenticate/steam/" + standin_ticket(p.steam_id),
	                              {"x-lk-connection-token: " + p.connection_token});
	if (!step("login", a))
		return p;
	p.auth_token = a.json()["Data"]["Token"].GetString();
	if (!step("user info", standin_call("POST", auth, "/authenticate/user/info", p.headers(),
	                                    R"({"Result":{"Code":0,"Message":""},"Data":{"Login":"l","Email":"e"}})")))
		return p;
	StandinReply t =
	    standin_call("POST", auth, "/profiletemplate", p.headers(),
	                 std::string(R"({"Result":{"Code":0,"Message":""},"Data":{"Name":"hero","Template":")") +
	                     profile_template + "\"}}");
	if (!step("profile", t))
		return p;
	rapidjson::Document td = t.json();
	const rapidjson::Value &profiles = td["Data"]["Profiles"];
	p.profile_id = profiles[profiles.Size() - 1]["ProfileId"].GetInt();
	step("select", standin_call("GET", auth, "/profile/select/" + std::to_string(p.profile_id), p.headers()));
	return p;
}

// The control port, scoped to one title; the title's fault rules go with it.
class StandinTitleControl {
  public:
	explicit StandinTitleControl(int title) : m_title(title) {}
	~StandinTitleControl() { m_control.clear_faults(m_title); }

	bool running() { return m_control.running(); }
	/// Adds a rule for paths under the prefix; action_members e.g.
	/// "\"action\":\"status\",\"status\":500". False when refused.
	bool add_fault(const std::string &path_prefix, const std::string &action_members) {
		return m_control.add_fault(m_title, path_prefix, action_members) != 0;
	}
	/// The paths the stand-in logged for the title under the prefix, oldest
	/// first.
	std::vector<std::string> logged_paths(const std::string &prefix) { return m_control.logged_paths(m_title, prefix); }
	/// Their request lines' targets, as they came.
	std::vector<std::string> logged_targets(const std::string &prefix) {
		return m_control.logged_targets(m_title, prefix);
	}

  private:
	int m_title;
	StandinControl m_control;
};

} // namespace larkspur_test
