// MurmurHash2 (32-bit) as the store and queries hash every text.
#include "criteria_matcher_plugin/murmur_hash2.h"

#include <string.h>

namespace criteria_matcher {

// Mixes the input four bytes at a time into a state that starts as seed xor length, folds in the
// one to three bytes left over, then shifts and multiplies once more to spread them.
uint32_t murmur_hash2(const void *key, size_t len, uint32_t seed) {
	const uint32_t m = 0x5bd1e995u;
	const int r = 24;
	uint32_t h = seed ^ uint32_t(len);
	const unsigned char *data = static_cast<const unsigned char *>(key);
	while (len >= 4) {
		uint32_t k = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
		k *= m;
		k ^= k >> r;
		k *= m;
		h *= m;
		h ^= k;
		data += 4;
		len -= 4;
	}
	// Falls through from the highest leftover byte down, so the multiply under case 1 runs once
	// for a tail of any size and not at all for none.
	switch (len) {
	case 3:
		h ^= uint32_t(data[2]) << 16;
		[[fallthrough]];
	case 2:
		h ^= uint32_t(data[1]) << 8;
		[[fallthrough]];
	case 1:
		h ^= uint32_t(data[0]);
		h *= m;
	}
	h ^= h >> 13;
	h *= m;
	h ^= h >> 15;
	return h;
}

uint32_t hash_text(const char *text) { return text ? murmur_hash2(text, strlen(text), 0) : murmur_hash2("", 0, 0); }

} // namespace criteria_matcher
