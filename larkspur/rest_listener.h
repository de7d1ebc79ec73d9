// The listener base of the library's request senders. Replies reach the data
// manager and the game manager through plain RestCallback functions, so the
// one operation here exists for the interface and does nothing in them.
#pragma once

#include "larkspur/larkspur.h"

namespace larkspur {

class RestListener {
  public:
	/// A finished request, in the shape of a RestCallback; not called by the
	/// library's transport.
	virtual void on_response(uint64_t request_id, larkspur::string &body, bool success, int http_status,
	                         const char *error) = 0;

  protected:
	~RestListener() = default;
};

} // namespace larkspur
