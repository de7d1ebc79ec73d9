// The error record the backend plug-in hands to scripts once: a reason and a
// details text of at most 255 characters. The backend object, its
// connection-state listener, the Session and each Session result slot keep
// one each.
#pragma once

#include <stdint.h>

namespace larkspur_plugin {

/// Published to Lua as ERR_*.
enum ErrorReason {
	ERR_OK = 0,
	ERR_UNKNOWN = 1,
	ERR_AUTH = 2,
	ERR_LOADING_PROFILE = 3,
	ERR_TITLE_ID_DISABLED = 4,
	ERR_COMMIT = 5,
	ERR_LOAD_ENTITIES = 6,
	ERR_SESSION_GENERIC = 7,
	ERR_SESSION_JOIN = 8,
	ERR_SESSION_LEAVE = 9,
};

const uint32_t ERROR_DETAILS_BYTES = 256;

/// reason 0 means no error; details is always zero-terminated, all zeros when
/// empty.
struct ErrorInfo {
	int32_t reason;
	char details[ERROR_DETAILS_BYTES];
};

/// Sets both fields; a details text longer than 255 characters keeps its
/// first 255, null reads as empty.
void set_error(ErrorInfo &error, int32_t reason, const char *details);
/// Reason 0, details all zeros.
void clear_error(ErrorInfo &error);
/// An empty record.
ErrorInfo no_error();

} // namespace larkspur_plugin
