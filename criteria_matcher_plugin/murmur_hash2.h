// The rule plug-in's hash of key and string value texts: MurmurHash2, the
// 32-bit function, seed 0. Rules and queries are matched on these hashes
// alone, so every text goes through this one function.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace criteria_matcher {

/// Hashes len bytes at key (blocks read little-endian, tail bytes unsigned);
/// reads nothing beyond them.
uint32_t murmur_hash2(const void *key, size_t len, uint32_t seed);

/// The hash of a terminated text, seed 0, terminator excluded; null hashes
/// as the empty text.
uint32_t hash_text(const char *text);

} // namespace criteria_matcher
