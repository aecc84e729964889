/*
 * Makes a new site key by reading 32 bytes from the system's random source and writing them as
 * lowercase hex; storing the key is left to the caller.
 */
#include "site_key.h"

#include <fcntl.h>

#include "foundation/file.h"

namespace lmsite {

namespace {

constexpr size_t kKeyBytes = 32;

}  // namespace

CZuError NewSiteKey(std::string& key) {
  unsigned char bytes[kKeyBytes];
  size_t have = 0;
  CZuFile random;
  CZuError err = random.Open("/dev/urandom", O_RDONLY, 0);
  while (!err.IsError() && have < kKeyBytes) {
    size_t got = 0;
    // Asks only for what is still lacking, so short reads add up without running past the buffer:
    // after 20 bytes the next request is for 12.
    err = random.Read(bytes + have, kKeyBytes - have, &got);
    if (!err.IsError() && got == 0)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 5, "The random source ended early");
    have += got;
  }
  if (err.IsError()) return err.Push(FX_HERE, "Failed to make a site key");
  static const char kHex[] = "0123456789abcdef";
  // Reached only with all bytes read, so on failure the caller's string is left as it was.
  key.clear();
  for (unsigned char byte : bytes) {
    key += kHex[byte >> 4];
    key += kHex[byte & 0xf];
  }
  return CZuError::Success();
}

}  // namespace lmsite
