/*
 * Fills and empties error records, zeroing the details before any copy so no earlier text remains.
 */
#include "larkspur_plugin/error_info.h"

#include <string.h>

namespace larkspur_plugin {

void set_error(ErrorInfo &error, int32_t reason, const char *details) {
	error.reason = reason;
	// The text must not point into this record, which is wiped first.
	memset(error.details, 0, sizeof error.details);
	if (details)
		memcpy(error.details, details, strnlen(details, sizeof error.details - 1));
}

void clear_error(ErrorInfo &error) {
	error.reason = ERR_OK;
	memset(error.details, 0, sizeof error.details);
}

ErrorInfo no_error() {
	ErrorInfo error;
	clear_error(error);
	return error;
}

} // namespace larkspur_plugin
