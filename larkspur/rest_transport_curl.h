// The REST transport on libcurl's multi interface: one multi handle, one easy
// handle per request, TLS required and the server accepted only by its pinned
// public key.
#pragma once

#include "larkspur/rest_transport.h"

namespace larkspur {

// One request, owned by the transport from start to finish. Its fields hold
// libcurl handles, so it is defined beside the transport's code and includers
// never see libcurl.
struct RestRequest;

class RestTransportCurl : public IRestTransport {
  public:
	RestTransportCurl();
	~RestTransportCurl() override;
	bool init() override;
	void shutdown() override;
	bool update() override;
	void set_header(const char *name, const char *value) override;
	void remove_header(const char *name) override;
	int64_t get(const char *url, void *context, RestCallback callback) override;
	int64_t post(const char *url, const char *body, const char *content_type, void *context,
	             RestCallback callback) override;
	int64_t post_message(const char *url, const message::Base &message, const char *content_type, void *context,
	                     RestCallback callback) override;
	int64_t reserved_request(const char *a, const char *b, void *context, RestCallback callback) override;
	int active_requests() override;

	/// The pin text the transport hands libcurl: three "sha256//" pins joined by ";".
	static const char *pinned_keys();

  private:
	/// The shared path of get (body and content type null) and post; caller
	/// names the operation in the failure lines.
	int64_t submit(const char *caller, const char *url, const char *body, const char *content_type, void *context,
	               RestCallback callback);
	/// A record owning the easy handle, or null (handle cleaned up) when the
	/// allocator has none; throws std::bad_alloc with both already released.
	RestRequest *start(void *easy, const char *url, void *context, RestCallback callback);
	bool launch(RestRequest *request, const char *content_type, int64_t &id);
	void release(RestRequest *request);

	larkspur::map<larkspur::string, larkspur::string> m_default_headers;
	larkspur::vector<RestRequest *> m_requests;
	void *m_multi = nullptr; // libcurl's multi handle (CURLM)
	int m_running = 0;
	uint64_t m_next_request_id = 100;
	bool m_global_init = false;
};

} // namespace larkspur
