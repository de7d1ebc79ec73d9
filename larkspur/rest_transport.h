// The library's way to the backend services: HTTPS requests that start without
// blocking and finish, one callback each, inside update.
#pragma once

#include "larkspur/larkspur.h"

namespace larkspur {

namespace message {
struct Base;
}

/// A finished request. success: the transfer completed, whatever the HTTP
/// status (0 when no response arrived); error: null on success, libcurl's text
/// otherwise. The body is valid for the duration of the call.
typedef void (*RestCallback)(void *context, uint64_t request_id, larkspur::string &body, bool success, int http_status,
                             const char *error);

class IRestTransport {
  public:
	virtual ~IRestTransport() {}
	/// False when libcurl could not be set up; requests are then accepted but
	/// never complete.
	virtual bool init() = 0;
	/// Drops requests still in flight without their callbacks.
	virtual void shutdown() = 0;
	/// Advances transfers and runs the callback of every finished one; false
	/// when libcurl reported an error. A callback's exception passes out.
	virtual bool update() = 0;
	/// Default header of every request started from now on; replaces a value.
	/// A name or value holding a control character other than tab is refused
	/// with a warning and changes nothing.
	virtual void set_header(const char *name, const char *value) = 0;
	virtual void remove_header(const char *name) = 0;
	/// Request id (from 100 up), or -1 when nothing was started. A null
	/// callback lets the request finish silently. Only https URLs are fetched:
	/// any other scheme finishes with success false and libcurl's text.
	virtual int64_t get(const char *url, void *context, RestCallback callback) = 0;
	virtual int64_t post(const char *url, const char *body, const char *content_type, void *context,
	                     RestCallback callback) = 0;
	/// Posts the message's JSON text; -1 (and a log line) when it cannot be
	/// serialised.
	virtual int64_t post_message(const char *url, const message::Base &message, const char *content_type, void *context,
	                             RestCallback callback) = 0;
	/// Starts nothing; returns 0.
	virtual int64_t reserved_request(const char *a, const char *b, void *context, RestCallback callback) = 0;
	virtual int active_requests() = 0;
};

} // namespace larkspur
