// DynamicString: a growable text over an explicit allocator, for building
// log lines and messages. Numbers are formatted into a local buffer first.
#pragma once

#include <stdint.h>

#include "platform/plugin_foundation/array.h"

namespace plugin_foundation {

/// The characters live in an Array<char> and grow by its rule. An append that
/// finds no memory leaves the text as it was; c_str of a text that could not
/// take its terminator returns "".
class DynamicString {
  public:
	explicit DynamicString(Allocator &a) : _chars(a) {}
	DynamicString(Allocator &a, const char *text) : _chars(a) { append(text); }
	DynamicString(const DynamicString &) = delete;
	DynamicString &operator=(const DynamicString &) = delete;

	/// Replaces the whole contents.
	DynamicString &operator=(const char *text);
	DynamicString &append(const char *text);
	DynamicString &append(const char *text, uint32_t length);
	DynamicString &operator+=(const char *text) { return append(text); }
	DynamicString &append_char(char c);
	/// "%i"
	DynamicString &append_int(int32_t value);
	/// "%u"
	DynamicString &append_uint(uint32_t value);
	/// "%016llx"
	DynamicString &append_hex64(uint64_t value);
	/// "%016lli"
	DynamicString &append_padded_int64(int64_t value);

	void clear() { array::clear(_chars); }
	uint32_t size() const { return _chars.size; }
	uint32_t capacity() const { return _chars.capacity; }
	bool empty() const { return _chars.size == 0; }
	/// Writes a terminator behind the characters, not counted in size.
	const char *c_str();

  private:
	Array<char> _chars;
};

/// The free-standing "%i" appender.
DynamicString &append_int(DynamicString &s, int32_t value);

} // namespace plugin_foundation
