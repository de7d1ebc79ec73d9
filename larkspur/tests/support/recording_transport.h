// A transport for tests of the hub and the managers: it sends nothing, records
// every request it is asked to start, and lets the test answer any recorded
// request, in any order, with the reply it chooses. Install it with
// larkspur::testing::install_transport after the library is set up.
//
// The records live on the test's own heap; only the reply body handed to a
// callback is a library string, as the real transport's is.
#pragma once

#include "larkspur/larkspur.h"
#include "larkspur/message/base.h"
#include "larkspur/rest_transport.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace larkspur_test {

struct RecordedRequest {
	int64_t id = 0;
	std::string method; // "GET" or "POST"
	std::string url;
	std::string body;         // empty for a GET
	std::string content_type; // empty for a GET
	void *context = nullptr;
	larkspur::RestCallback callback = nullptr;
	std::map<std::string, std::string> headers; // default headers when it started
	bool answered = false;                      // replied to, or dropped by shutdown
};

class RecordingTransport : public larkspur::IRestTransport {
  public:
	/// Every request started, in start order (refused ones are not recorded).
	std::vector<RecordedRequest> requests;
	/// Default headers in force now.
	std::map<std::string, std::string> headers;
	/// Starts refused so far.
	int refused = 0;
	/// update() calls so far.
	int updates = 0;

	/// The next count starts answer -1 and record nothing.
	void fail_next_start(int count = 1) { m_fail_next += count; }

	/// The record of a request id, null when there is none.
	const RecordedRequest *find(int64_t id) const {
		for (const RecordedRequest &r : requests)
			if (r.id == id)
				return &r;
		return nullptr;
	}
	/// The latest request; only after at least one was recorded.
	const RecordedRequest &last() const { return requests.back(); }

	/// Answers the request now, on the caller's stack: its callback (when it has
	/// one) gets the body, success, status and error text (null for none). False
	/// when the id is unknown or was already answered. A callback's exception
	/// passes out, as from the real transport's update.
	bool reply(int64_t id, const std::string &body, bool success = true, int status = 200,
	           const char *error = nullptr) {
		RecordedRequest *r = open_request(id);
		if (!r)
			return false;
		r->answered = true;
		larkspur::RestCallback callback = r->callback;
		void *context = r->context;
		larkspur::string text(body.data(), body.size());
		if (callback)
			callback(context, static_cast<uint64_t>(id), text, success, status, error);
		return true;
	}
	/// Queues the same answer for the next update(), which delivers queued
	/// answers in queue order (so it runs inside the hub's update). False when
	/// the id is unknown or already answered.
	bool queue_reply(int64_t id, const std::string &body, bool success = true, int status = 200,
	                 const char *error = nullptr) {
		if (!open_request(id))
			return false;
		m_queue.push_back(Queued{id, body, success, status, error ? error : "", error != nullptr});
		return true;
	}

	// IRestTransport
	bool init() override { return true; }
	/// Marks every open request answered without calling it, as the real
	/// transport drops its requests.
	void shutdown() override {
		for (RecordedRequest &r : requests)
			r.answered = true;
		m_queue.clear();
	}
	bool update() override {
		++updates;
		std::deque<Queued> due;
		due.swap(m_queue);
		while (!due.empty()) {
			Queued q = due.front();
			due.pop_front();
			try {
				reply(q.id, q.body, q.success, q.status, q.has_error ? q.error.c_str() : nullptr);
			} catch (...) {
				// Answers behind the one that threw wait for the next update.
				m_queue.insert(m_queue.begin(), due.begin(), due.end());
				throw;
			}
		}
		return true;
	}
	void set_header(const char *name, const char *value) override {
		if (name)
			headers[name] = value ? value : "";
	}
	void remove_header(const char *name) override {
		if (name)
			headers.erase(name);
	}
	int64_t get(const char *url, void *context, larkspur::RestCallback callback) override {
		return record("GET", url, nullptr, nullptr, context, callback);
	}
	int64_t post(const char *url, const char *body, const char *content_type, void *context,
	             larkspur::RestCallback callback) override {
		return record("POST", url, body ? body : "", content_type ? content_type : "", context, callback);
	}
	int64_t post_message(const char *url, const larkspur::message::Base &message, const char *content_type,
	                     void *context, larkspur::RestCallback callback) override {
		larkspur::string text;
		try {
			message.serialize_message(text);
		} catch (const std::exception &) {
			return -1;
		}
		return post(url, text.c_str(), content_type, context, callback);
	}
	int64_t reserved_request(const char *, const char *, void *, larkspur::RestCallback) override { return 0; }
	int active_requests() override {
		int open = 0;
		for (const RecordedRequest &r : requests)
			open += r.answered ? 0 : 1;
		return open;
	}

  private:
	struct Queued {
		int64_t id;
		std::string body;
		bool success;
		int status;
		std::string error;
		bool has_error;
	};

	RecordedRequest *open_request(int64_t id) {
		for (RecordedRequest &r : requests)
			if (r.id == id)
				return r.answered ? nullptr : &r;
		return nullptr;
	}
	int64_t record(const char *method, const char *url, const char *body, const char *content_type, void *context,
	               larkspur::RestCallback callback) {
		if (m_fail_next > 0) {
			--m_fail_next;
			++refused;
			return -1;
		}
		RecordedRequest r;
		r.id = m_next_id++;
		r.method = method;
		r.url = url ? url : "";
		r.body = body ? body : "";
		r.content_type = content_type ? content_type : "";
		r.context = context;
		r.callback = callback;
		r.headers = headers;
		requests.push_back(r);
		return r.id;
	}

	std::deque<Queued> m_queue;
	int64_t m_next_id = 100;
	int m_fail_next = 0;
};

} // namespace larkspur_test
