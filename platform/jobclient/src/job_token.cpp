/*
 * Turns a token into its digest and checks a token by digesting it again and comparing the two
 * texts.
 */
#include "jobclient/job_token.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdio>

std::string JobTokenDigest(const std::string& token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

bool JobTokenMatches(const std::string& token, const std::string& digest) {
  const std::string given = JobTokenDigest(token);
  // Lengths are compared first because CRYPTO_memcmp reads given.size() bytes from both. The
  // stored digest must be lower-case hex, as "%02x" writes it.
  return given.size() == digest.size() &&
         CRYPTO_memcmp(given.data(), digest.data(), given.size()) == 0;
}
