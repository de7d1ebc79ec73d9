/*
 * Builds text in a character array that stores no terminator until c_str writes one behind the
 * last character. Text and formatted numbers go through the length-taking append, which grows the
 * array and copies the characters in. The number appenders format on the stack and pass on the
 * length snprintf returns. The appenders return the string itself, so calls can be chained.
 */
#include "platform/plugin_foundation/dynamic_string.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

namespace plugin_foundation {

DynamicString &DynamicString::operator=(const char *text) {
	clear();
	return append(text);
}

DynamicString &DynamicString::append(const char *text) { return text ? append(text, uint32_t(strlen(text))) : *this; }

DynamicString &DynamicString::append(const char *text, uint32_t length) {
	if (length == 0)
		return *this;
	uint32_t old_size = _chars.size;
	// The text may be this string's own (c_str, or a part of it): growing
	// moves the block, so such a text is found again at its offset.
	const uintptr_t at = uintptr_t(text), block = uintptr_t(_chars.data);
	const bool own = _chars.data && at >= block && at < block + _chars.capacity;
	const size_t offset = own ? size_t(at - block) : 0;
	// The sum is taken in 64 bits so it cannot wrap, and its limit keeps size + 1 in c_str within
	// 32 bits.
	if (uint64_t(old_size) + length > UINT32_MAX - 1 || !array::resize(_chars, old_size + length))
		return *this;
	memmove(_chars.data + old_size, own ? _chars.data + offset : text, length);
	return *this;
}

DynamicString &DynamicString::append_char(char c) { return append(&c, 1); }

DynamicString &DynamicString::append_int(int32_t value) {
	char buffer[16];
	int n = snprintf(buffer, sizeof buffer, "%" PRIi32, value);
	return append(buffer, uint32_t(n));
}

DynamicString &DynamicString::append_uint(uint32_t value) {
	char buffer[16];
	int n = snprintf(buffer, sizeof buffer, "%" PRIu32, value);
	return append(buffer, uint32_t(n));
}

DynamicString &DynamicString::append_hex64(uint64_t value) {
	char buffer[24];
	int n = snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
	return append(buffer, uint32_t(n));
}

DynamicString &DynamicString::append_padded_int64(int64_t value) {
	char buffer[24];
	// The sign counts toward the width of 16, so -5 gives a minus, fourteen zeros and a 5.
	int n = snprintf(buffer, sizeof buffer, "%016lli", static_cast<long long>(value));
	return append(buffer, uint32_t(n));
}

const char *DynamicString::c_str() {
	if (!array::reserve(_chars, _chars.size + 1))
		return "";
	// Size does not count the terminator, so the next append overwrites it.
	_chars.data[_chars.size] = '\0';
	return _chars.data;
}

DynamicString &append_int(DynamicString &s, int32_t value) { return s.append_int(value); }

} // namespace plugin_foundation
