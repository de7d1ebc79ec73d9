// Profile attributes of the current profile as text or number, and the
// hashed profile id: the MD5 of "<ProfileId>:<Name>".
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "larkspur_plugin/backend.h"
#include "platform/crypto/md5.h"

namespace larkspur {

using namespace larkspur_plugin;

const char *Backend::read_profile_attribute_as_string(const char *key) {
	DataManager *data = data_manager();
	return data && key ? data->read_profile_attribute(key, 0) : nullptr;
}

int32_t Backend::read_profile_attribute_as_number(const char *key) {
	const char *value = read_profile_attribute_as_string(key);
	if (!value)
		return -1;
	// Leading blanks and a sign are taken, the digits up to the first other
	// character count; a value beyond 32 bits stops at the nearest limit.
	long number = strtol(value, nullptr, 10);
	if (number > INT32_MAX)
		return INT32_MAX;
	if (number < INT32_MIN)
		return INT32_MIN;
	return int32_t(number);
}

void Backend::write_profile_attribute_as_string(const char *key, const char *value) {
	DataManager *data = data_manager();
	if (data && key && value)
		data->write_profile_attribute(key, value, 0);
}

void Backend::write_profile_attribute_as_number(const char *key, double value) {
	// "%f" of the largest double has 309 digits before the point.
	char text[320];
	snprintf(text, sizeof text, "%f", value);
	write_profile_attribute_as_string(key, text);
}

int Backend::get_hashed_profile_id(char *out, size_t out_bytes) {
	DataManager *data = data_manager();
	if (!data || !out || out_bytes < HASHED_PROFILE_ID_BYTES)
		return 1;
	char profile_id[16];
	int id_length = snprintf(profile_id, sizeof profile_id, "%u", unsigned(data->profile_id()));
	larkspur::string profile_name = data->profile_name();
	plugin_foundation::DynamicString text(plugin_state().allocator, profile_id);
	text.append_char(':').append(profile_name.data(), uint32_t(profile_name.size()));
	const char *chars = text.c_str();
	// A text the plug-in allocator had no room for is not hashed.
	if (text.size() != size_t(id_length) + 1 + profile_name.size() || text.capacity() <= text.size())
		return 1;
	uint8_t digest[crypto::MD5_DIGEST_BYTES];
	if (crypto::md5(chars, text.size(), digest) != crypto::MD5_OK)
		return 1;
	static const char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < crypto::MD5_DIGEST_BYTES; ++i) {
		out[2 * i] = digits[digest[i] >> 4];
		out[2 * i + 1] = digits[digest[i] & 0x0f];
	}
	out[2 * crypto::MD5_DIGEST_BYTES] = '\0';
	return 0;
}

} // namespace larkspur
