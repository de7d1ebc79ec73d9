// Every wire message: the base with its result envelope, the text codec, and
// the type ids of the message classes.
#pragma once

#include "larkspur/json.h"

namespace larkspur {
namespace message {

enum MessageTypeId {
	TYPE_HEARTBEAT_RESPONSE = 1,
	TYPE_CONNECT_RESPONSE = 3,
	TYPE_AUTHENTICATE_RESPONSE = 6,
	TYPE_USER_INFO_REQUEST = 7,
	TYPE_USERINFO_RESPONSE = 8,
	TYPE_PROFILE_TEMPLATE_REQUEST = 11,
	TYPE_PROFILE_CREATED_RESPONSE = 12,
	TYPE_GET_PROFILES_RESPONSE = 13,
	TYPE_SET_PROFILE_RESPONSE = 15,
	TYPE_GET_ENTITIES_RESPONSE = 16,
	TYPE_COMMIT_DATA_REQUEST = 19,
	TYPE_COMMIT_RESPONSE = 19,
	TYPE_SCRIPT_REQUEST = 20,
	TYPE_SCRIPT_RESPONSE = 21,
};

struct Base {
	int32_t type_id;
	int32_t code = 0;      // "Result"."Code"
	larkspur::string text; // "Result"."Message"

	explicit Base(int32_t type) : type_id(type) {}
	virtual ~Base() {}

	/// Appends the class's own members behind "Result"; texts go in by
	/// reference, so the message must outlive the document.
	virtual void serialize(JsonDocument &document) const = 0;
	/// Reads the class's own members from the whole document; throws
	/// LarkspurCustomException on malformed input.
	virtual void deserialize(const JsonDocument &document) = 0;

	int32_t result_code() const { return code; }
	larkspur::string result_message() const { return text; }

	/// Adds "Result" to an object root, then calls serialize.
	void write_envelope(JsonDocument &document) const;
	/// Reads "Result", then calls deserialize; throws LarkspurCustomException.
	void read_envelope(const JsonDocument &document);
	/// Replaces out by the message's compact JSON text.
	void serialize_message(larkspur::string &out) const;
	/// Fills the message from a zero-terminated JSON text (null reads as
	/// empty); throws LarkspurCustomException. The envelope is stored before
	/// deserialize runs.
	void parse_message(const char *json);
};

} // namespace message
} // namespace larkspur
