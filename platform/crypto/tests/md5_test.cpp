// MD5 against the test suite of RFC 1321, and every failing step leaving the
// digest alone (the sanitizer build shows whether each path releases what it
// made).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/crypto/md5.h"

namespace {

// Compares digests as lowercase hex with known values, then forces each step of md5 to fail in
// turn. A forced failure must return its own step and leave the output alone, and the call after
// it must work normally.
std::string hex(const uint8_t (&digest)[crypto::MD5_DIGEST_BYTES]) {
	char text[2 * crypto::MD5_DIGEST_BYTES + 1];
	// Each call writes two digits and a terminator, which the next call overwrites; the last
	// terminator lands in the final element. The padding keeps a byte such as 0x0c as "0c".
	for (size_t i = 0; i < crypto::MD5_DIGEST_BYTES; ++i)
		snprintf(text + 2 * i, 3, "%02x", digest[i]);
	return text;
}

TEST(Md5, MatchesTheReferenceSuite) {
	struct {
		const char *text;
		const char *digest;
	} cases[] = {
	    {"", "d41d8cd98f00b204e9800998ecf8427e"},
	    {"a", "0cc175b9c0f1b6a831c399e269772661"},
	    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
	    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
	    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
	    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
	    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
	     "57edf4a22be3c955ac49da2e2107b67a"},
	};
	for (const auto &c : cases) {
		uint8_t digest[crypto::MD5_DIGEST_BYTES];
		// Stops on failure, because the digest would then be uninitialised and not fit to compare.
		ASSERT_EQ(crypto::md5(c.text, strlen(c.text), digest), crypto::MD5_OK) << c.text;
		EXPECT_EQ(hex(digest), c.digest) << c.text;
	}
}

TEST(Md5, EachFailingStepReportsItselfAndWritesNothing) {
	const crypto::Md5Result steps[] = {crypto::MD5_NO_ALGORITHM, crypto::MD5_NO_CONTEXT, crypto::MD5_INIT_FAILED,
	                                   crypto::MD5_HASH_FAILED, crypto::MD5_FINISH_FAILED};
	for (crypto::Md5Result step : steps) {
		uint8_t digest[crypto::MD5_DIGEST_BYTES];
		// A known fill makes any byte written by a failing call visible.
		memset(digest, 0xAB, sizeof digest);
		crypto::testing::fail_next_at(step);
		EXPECT_EQ(crypto::md5("abc", 3, digest), step);
		for (uint8_t b : digest)
			ASSERT_EQ(b, 0xAB) << "step " << step;
		// The hook holds for one call only.
		EXPECT_EQ(crypto::md5("abc", 3, digest), crypto::MD5_OK);
		EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
	}
}

} // namespace
