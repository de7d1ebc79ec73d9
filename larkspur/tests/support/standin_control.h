// The local backend stand-in's control port: fault rules scoped to a title of
// the test's own (so tests can run in parallel), and the request log.
#pragma once

#include <httplib.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace larkspur_test {

constexpr const char *STANDIN_AUTH = "https://127.0.0.1:18441";
constexpr const char *STANDIN_UNPINNED = "https://127.0.0.1:18444";

class StandinControl {
  public:
	StandinControl() : m_client("127.0.0.1", 18440) { m_client.set_connection_timeout(2, 0); }

	bool running() {
		auto res = m_client.Get("/control/health");
		return res && res->status == 200;
	}
	void clear_faults(int title) { m_client.Delete(("/control/faults?title=" + std::to_string(title)).c_str()); }
	/// Adds a rule for the title's paths under the prefix; action_members e.g.
	/// "\"action\":\"status\",\"status\":500". Returns its id, 0 on failure.
	long add_fault(int title, const std::string &path_prefix, const std::string &action_members) {
		std::string body = "{\"path\":\"" + path_prefix + "\",\"scope\":{\"title\":" + std::to_string(title) + "}," +
		                   action_members + "}";
		auto res = m_client.Post("/control/faults", body, "application/json");
		if (!res || res->status != 200)
			return 0;
		rapidjson::Document d;
		d.Parse(res->body.c_str());
		return d.IsObject() && d.HasMember("id") && d["id"].IsInt64() ? static_cast<long>(d["id"].GetInt64()) : 0;
	}
	/// Adds a rule for the title's connect path; returns its id, 0 on failure.
	long add_connect_fault(int title, const std::string &action_members) {
		return add_fault(title, "/connect/" + std::to_string(title), action_members);
	}
	/// How often the rule matched so far (a delayed request counts on arrival).
	long hits(long id) {
		auto res = m_client.Get("/control/faults");
		if (!res)
			return -1;
		rapidjson::Document d;
		d.Parse(res->body.c_str());
		if (!d.IsObject() || !d.HasMember("faults") || !d["faults"].IsArray())
			return -1;
		for (const auto &f : d["faults"].GetArray())
			if (f.IsObject() && f.HasMember("id") && f["id"].IsInt64() && f["id"].GetInt64() == id)
				return f.HasMember("hits") && f["hits"].IsInt64() ? static_cast<long>(f["hits"].GetInt64()) : -1;
		return -1;
	}
	/// Requests the stand-in logged for the title (connect path included).
	long logged_requests(int title) {
		auto res = m_client.Get(("/control/requests?title=" + std::to_string(title)).c_str());
		if (!res)
			return -1;
		rapidjson::Document d;
		d.Parse(res->body.c_str());
		return d.IsObject() && d.HasMember("count") && d["count"].IsInt64() ? static_cast<long>(d["count"].GetInt64())
		                                                                    : -1;
	}
	/// The paths the stand-in logged for the title under the (decoded) prefix,
	/// oldest first.
	std::vector<std::string> logged_paths(int title, const std::string &prefix) {
		return logged("path", title, prefix);
	}
	/// The request lines' targets, as they came, of the same requests.
	std::vector<std::string> logged_targets(int title, const std::string &prefix) {
		return logged("target", title, prefix);
	}

  private:
	std::vector<std::string> logged(const char *member, int title, const std::string &prefix) {
		std::vector<std::string> texts;
		httplib::Params params{{"title", std::to_string(title)}, {"path", prefix}};
		auto res = m_client.Get("/control/requests", params, httplib::Headers());
		if (!res)
			return texts;
		rapidjson::Document d;
		d.Parse(res->body.c_str());
		if (!d.IsObject() || !d.HasMember("requests") || !d["requests"].IsArray())
			return texts;
		for (const auto &r : d["requests"].GetArray())
			if (r.IsObject() && r.HasMember(member) && r[member].IsString())
				texts.push_back(r[member].GetString());
		return texts;
	}

	httplib::Client m_client;
};

} // namespace larkspur_test
