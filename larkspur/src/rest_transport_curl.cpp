// The REST transport on libcurl's multi interface. Requests are records from
// the library allocator, owned here from start until the update that delivers
// them; the callback runs after the record is released, so a callback that
// throws cannot leak it.
#include "larkspur/rest_transport_curl.h"

#include "larkspur/message/base.h"
#include "larkspur/src/header_text.h"
#include "larkspur/src/log.h"
#include "larkspur/src/settings.h"
#include "larkspur/testing.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <utility>

namespace larkspur {

struct RestRequest {
	larkspur::string url;
	void *context = nullptr;
	RestCallback callback = nullptr;
	uint64_t request_id = 0;
	larkspur::string response_body;
	curl_slist *header_list = nullptr;
	CURL *easy_handle = nullptr;
	larkspur::map<larkspur::string, larkspur::string> response_headers;
	larkspur::string request_body;
};

namespace {

CURLM *multi_of(void *handle) { return static_cast<CURLM *>(handle); }

// The build's setting; only tests change it (testing.h).
long g_stall_limit_seconds = settings::STALL_LIMIT_SECONDS;

size_t on_body(char *data, size_t size, size_t count, void *user) {
	RestRequest *request = static_cast<RestRequest *>(user);
	size_t bytes = size * count;
	try {
		request->response_body.append(data, bytes);
	} catch (const std::bad_alloc &) {
		return 0; // libcurl ends the transfer with a write error
	}
	return bytes;
}

void strip(const char *&begin, const char *&end) {
	while (begin < end && isspace(static_cast<unsigned char>(*begin)))
		++begin;
	while (end > begin && isspace(static_cast<unsigned char>(end[-1])))
		--end;
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
	RestRequest *request = static_cast<RestRequest *>(user);
	size_t bytes = size * count;
	const char *line_end = data + bytes;
	const char *colon = data;
	while (colon < line_end && *colon != ':')
		++colon;
	try {
		if (colon < line_end) {
			const char *name = data, *name_end = colon;
			const char *value = colon + 1, *value_end = line_end;
			strip(name, name_end);
			strip(value, value_end);
			request->response_headers[larkspur::string(name, name_end)] = larkspur::string(value, value_end);
		} else {
			const char *name = data, *name_end = line_end;
			strip(name, name_end);
			if (name < name_end)
				request->response_headers[larkspur::string(name, name_end)] = "set";
		}
	} catch (const std::bad_alloc &) {
		return 0;
	}
	return bytes;
}

// Appends one line, keeping the list intact when libcurl cannot copy it.
bool append_header(curl_slist *&list, const larkspur::string &line) {
	curl_slist *longer = curl_slist_append(list, line.c_str());
	if (!longer)
		return false;
	list = longer;
	return true;
}

} // namespace

const char *RestTransportCurl::pinned_keys() { return settings::PINNED_KEYS; }

RestTransportCurl::RestTransportCurl() {}

RestTransportCurl::~RestTransportCurl() { shutdown(); }

bool RestTransportCurl::init() {
	if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
		return false;
	m_global_init = true;
	m_multi = curl_multi_init();
	return m_multi != nullptr;
}

void RestTransportCurl::shutdown() {
	// Abandoned requests are released without their callbacks.
	while (!m_requests.empty())
		release(m_requests.back());
	if (m_multi)
		curl_multi_cleanup(multi_of(m_multi));
	m_multi = nullptr;
	if (m_global_init)
		curl_global_cleanup();
	m_global_init = false;
}

void RestTransportCurl::release(RestRequest *request) {
	for (size_t i = 0; i < m_requests.size(); ++i) {
		if (m_requests[i] == request) {
			m_requests.erase(m_requests.begin() + static_cast<std::ptrdiff_t>(i));
			break;
		}
	}
	if (request->easy_handle) {
		if (m_multi)
			curl_multi_remove_handle(multi_of(m_multi), request->easy_handle);
		curl_easy_cleanup(request->easy_handle);
	}
	curl_slist_free_all(request->header_list);
	destroy_object(request);
}

RestRequest *RestTransportCurl::start(void *easy_handle, const char *url, void *context, RestCallback callback) {
	CURL *easy = static_cast<CURL *>(easy_handle);
	void *memory = allocate(sizeof(RestRequest));
	if (!memory) {
		curl_easy_cleanup(easy);
		return nullptr;
	}
	RestRequest *request = new (memory) RestRequest();
	request->easy_handle = easy;
	request->context = context;
	request->callback = callback;
	try {
		request->url = url ? url : "";
	} catch (const std::bad_alloc &) {
		// The caller never sees this record: it goes here, with the handle.
		release(request);
		throw;
	}
	curl_easy_setopt(easy, CURLOPT_USERAGENT, "larkspur-agent");
	curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str());
	curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
	curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
	curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
	curl_easy_setopt(easy, CURLOPT_HEADERDATA, request);
	curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
	// USE_SSL binds only protocols with STARTTLS, not HTTP: without these an
	// http:// (or scheme-less) base URL would send the token headers in the
	// clear and skip the pin check. Any other scheme now fails the transfer.
	curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
	curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
	// No certificate authority vouches for the service; its pinned public key
	// is the check of its identity, and libcurl applies the pin whatever these
	// two options say.
	curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
	curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
	curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
	curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pinned_keys());
	// Without it a server that takes the request and never answers holds the
	// caller for ever: the transfer ends as a failed one once it has received
	// nothing for the stall limit. A slow reply that keeps moving goes on.
	curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
	curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, g_stall_limit_seconds);
	// libcurl checks the speed only once the connection is up, so a server
	// that takes the connection and never finishes the TLS handshake is held
	// to the same limit by the connect time-out (its default is 300 s).
	curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, g_stall_limit_seconds);
	curl_easy_setopt(easy, CURLOPT_PRIVATE, request);
	return request;
}

bool RestTransportCurl::launch(RestRequest *request, const char *content_type, int64_t &id) {
	if (content_type) {
		larkspur::string line("Content-Type: ");
		line += content_type;
		if (!append_header(request->header_list, line))
			return false;
	}
	for (const auto &header : m_default_headers) {
		larkspur::string line(header.first);
		line += ": ";
		line += header.second;
		if (!append_header(request->header_list, line))
			return false;
	}
	curl_easy_setopt(request->easy_handle, CURLOPT_HTTPHEADER, request->header_list);
	m_requests.push_back(request);
	request->request_id = m_next_request_id++;
	curl_multi_add_handle(multi_of(m_multi), request->easy_handle);
	id = static_cast<int64_t>(request->request_id);
	return true;
}

int64_t RestTransportCurl::submit(const char *caller, const char *url, const char *body, const char *content_type,
                                  void *context, RestCallback callback) {
	CURL *easy = curl_easy_init();
	if (!easy) {
		LK_LOG_ERROR("curl_easy_init() failed in %s()", caller);
		return -1;
	}
	RestRequest *request = nullptr;
	int64_t id = -1;
	try {
		request = start(easy, url, context, callback);
		if (request) {
			if (body) {
				request->request_body = body;
				// libcurl reads the body in place: the request's own copy lives
				// as long as the transfer.
				curl_easy_setopt(easy, CURLOPT_POST, 1L);
				curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->request_body.c_str());
				curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->request_body.size()));
			}
			if (launch(request, content_type, id))
				return id;
		}
	} catch (const std::bad_alloc &) {
	}
	if (request)
		release(request);
	LK_LOG_ERROR("Out of memory starting a request in %s()", caller);
	return -1;
}

int64_t RestTransportCurl::get(const char *url, void *context, RestCallback callback) {
	return submit("get", url, nullptr, nullptr, context, callback);
}

int64_t RestTransportCurl::post(const char *url, const char *body, const char *content_type, void *context,
                                RestCallback callback) {
	return submit("post", url, body ? body : "", content_type ? content_type : "", context, callback);
}

int64_t RestTransportCurl::post_message(const char *url, const message::Base &message, const char *content_type,
                                        void *context, RestCallback callback) {
	larkspur::string text;
	try {
		message.serialize_message(text);
	} catch (const std::exception &e) {
		LK_LOG_ERROR("Error serializing message: %s", e.what());
		return -1;
	}
	return post(url, text.c_str(), content_type, context, callback);
}

int64_t RestTransportCurl::reserved_request(const char *, const char *, void *, RestCallback) { return 0; }

int RestTransportCurl::active_requests() { return static_cast<int>(m_requests.size()); }

void RestTransportCurl::set_header(const char *name, const char *value) {
	if (!name)
		return;
	if (!value)
		value = "";
	// Neither text is logged: the value may be a token, and the refused text
	// holds the control character.
	if (!impl::is_header_text(name, strlen(name)) || !impl::is_header_text(value, strlen(value))) {
		LK_LOG_WARNING("Refused a default header whose name or value holds a control character");
		return;
	}
	m_default_headers[larkspur::string(name)] = value;
}

void RestTransportCurl::remove_header(const char *name) {
	if (name)
		m_default_headers.erase(larkspur::string(name));
}

bool RestTransportCurl::update() {
	CURLMcode performed = curl_multi_perform(multi_of(m_multi), &m_running);
	if (performed != CURLM_OK) {
		LK_LOG_ERROR("Error performing curl actions: %d", static_cast<int>(performed));
		return false;
	}
	// Every finished transfer is read on every call: waiting for the running
	// count to fall would hold a reply back while other requests start.
	int waiting = 0;
	while (CURLMsg *info = curl_multi_info_read(multi_of(m_multi), &waiting)) {
		if (info->msg != CURLMSG_DONE)
			continue;
		CURL *easy = info->easy_handle;
		CURLcode result = info->data.result;
		char *private_data = nullptr;
		if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &private_data) != CURLE_OK || !private_data) {
			LK_LOG_ERROR("Error finding request handle for curl transaction");
			continue;
		}
		RestRequest *request = reinterpret_cast<RestRequest *>(private_data);
		long status = 0;
		curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
		const char *error = nullptr;
		if (result != CURLE_OK) {
			error = curl_easy_strerror(result);
			LK_LOG_ERROR("[REST_TRANSPORT_CURL] Failed request: (%d) %s", static_cast<int>(result), error);
		}
		RestCallback callback = request->callback;
		void *context = request->context;
		uint64_t request_id = request->request_id;
		larkspur::string body(std::move(request->response_body));
		release(request);
		if (callback)
			callback(context, request_id, body, result == CURLE_OK, static_cast<int>(status), error);
	}
	return true;
}

long testing::set_stall_limit(long seconds) {
	const long previous = g_stall_limit_seconds;
	g_stall_limit_seconds = seconds < 1 ? 1 : seconds;
	return previous;
}

} // namespace larkspur
