#include "larkspur_plugin/error_info.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

namespace larkspur_plugin {

void set_error(ErrorInfo &error, int32_t reason, const char *details) {
	error.reason = reason;
	memset(error.details, 0, sizeof error.details);
	if (details)
		memcpy(error.details, details, strnlen(details, sizeof error.details - 1));
}

void set_error_code(ErrorInfo &error, int32_t reason, const char *prefix, int32_t code) {
	char details[ERROR_DETAILS_BYTES];
	snprintf(details, sizeof details, "%s%" PRIi32, prefix ? prefix : "", code);
	set_error(error, reason, details);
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

ErrorInfo take_error(ErrorInfo &error) {
	ErrorInfo taken = error;
	if (error.reason != ERR_OK)
		clear_error(error);
	return taken;
}

} // namespace larkspur_plugin
