// MurmurHash64A, the engine SDK's 64-bit hash of byte strings.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace plugin_foundation {

/// Hashes len bytes at key; reads nothing beyond them.
uint64_t murmur_hash_64(const void *key, size_t len, uint64_t seed);

} // namespace plugin_foundation
