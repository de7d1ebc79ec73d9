// The MD5 digest (RFC 1321) the backend plug-in's hashed profile id is made
// of, over OpenSSL's EVP interface. It stands where the game's platform has
// its own cryptography provider; only the 16 digest bytes matter.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace crypto {

/// The steps of one digest, each of which can fail; a result names the
/// step that failed.
enum Md5Result {
	MD5_OK = 0,
	MD5_NO_ALGORITHM = 1, // the MD5 algorithm could not be had
	MD5_NO_CONTEXT = 2,   // no hash object could be made
	MD5_INIT_FAILED = 3,  // the hash could not be started
	MD5_HASH_FAILED = 4,  // the data could not be hashed
	MD5_FINISH_FAILED = 5 // the digest could not be taken
};

const size_t MD5_DIGEST_BYTES = 16;

/// The digest of length bytes of data into digest, written only on MD5_OK.
/// Whatever the steps made (on OpenSSL's C heap) is released on every path.
Md5Result md5(const void *data, size_t length, uint8_t (&digest)[MD5_DIGEST_BYTES]);

namespace testing {
/// Test only: the next md5 call fails at this step as if OpenSSL had
/// refused it (MD5_OK: none), releasing what the earlier steps made.
void fail_next_at(Md5Result step);
} // namespace testing

} // namespace crypto
