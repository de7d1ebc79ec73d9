// What may go into a request header line. Names and values go out as they
// are, and the connect and login tokens are the server's texts, so a control
// character in one would reach the wire: CR or LF would end the line and start
// one of the sender's choosing, and the others (NUL, vertical tab, DEL ...) are
// no part of a header. Horizontal tab is the one the header grammar allows.
#pragma once

#include <cstddef>

namespace larkspur {
namespace impl {

/// True when no byte of the text is a control character other than tab.
inline bool is_header_text(const char *text, size_t length) {
	for (size_t i = 0; i < length; ++i) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if ((c < 0x20 && c != '\t') || c == 0x7F)
			return false;
	}
	return true;
}

} // namespace impl
} // namespace larkspur
