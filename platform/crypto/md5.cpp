// MD5 over EVP: fetch the algorithm, make a context, init, update, final,
// releasing in reverse order on every path.
#include "platform/crypto/md5.h"

#include <string.h>

#include <openssl/evp.h>

namespace crypto {

namespace {

// Computes a digest as a chain of OpenSSL steps in which the first failure sets the result and
// skips the rest. The test hook stores a step here, and the next md5 call takes it and fails
// there.
Md5Result failing_step = MD5_OK;

} // namespace

Md5Result md5(const void *data, size_t length, uint8_t (&digest)[MD5_DIGEST_BYTES]) {
	Md5Result step = failing_step;
	// Cleared before any work, so a forced failure lasts for one call however it ends.
	failing_step = MD5_OK;
	Md5Result result = MD5_OK;
	EVP_MD *algorithm = step == MD5_NO_ALGORITHM ? nullptr : EVP_MD_fetch(nullptr, "MD5", nullptr);
	EVP_MD_CTX *context = nullptr;
	// The digest is taken into a local buffer first, so the caller's array stays untouched unless
	// every step succeeds.
	unsigned char out[EVP_MAX_MD_SIZE];
	unsigned int out_length = 0;
	if (!algorithm) {
		result = MD5_NO_ALGORITHM;
	} else if (!(context = step == MD5_NO_CONTEXT ? nullptr : EVP_MD_CTX_new())) {
		result = MD5_NO_CONTEXT;
	} else if (step == MD5_INIT_FAILED || EVP_DigestInit_ex(context, algorithm, nullptr) != 1) {
		result = MD5_INIT_FAILED;
	} else if (step == MD5_HASH_FAILED || EVP_DigestUpdate(context, data, length) != 1) {
		result = MD5_HASH_FAILED;
	} else if (step == MD5_FINISH_FAILED || EVP_DigestFinal_ex(context, out, &out_length) != 1 ||
	           out_length != MD5_DIGEST_BYTES) {
		result = MD5_FINISH_FAILED;
	} else {
		memcpy(digest, out, MD5_DIGEST_BYTES);
	}
	// Both release functions accept null, so one exit serves every failing step.
	EVP_MD_CTX_free(context);
	EVP_MD_free(algorithm);
	return result;
}

namespace testing {
void fail_next_at(Md5Result step) { failing_step = step; }
} // namespace testing

} // namespace crypto
