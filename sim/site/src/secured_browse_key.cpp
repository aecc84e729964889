/*
 * Gives the current site a secured-browse key once and leaves an existing one alone.
 * EnsureSecuredBrowseKey looks the key up through the platform info, and only when it is absent
 * has NewHexKey draw random bytes and stores their hex text in the site registry. The current site
 * must be set beforehand, since neither function takes a folder.
 */
#include "secured_browse_key.h"

#include <fcntl.h>

#include <string>

#include "appmgr/platform_info.h"
#include "appmgr/registry_files.h"
#include "foundation/file.h"
#include "indexclient/secured_message_handler.h"

namespace lmsite {

namespace {

constexpr size_t kKeyBytes = 32;

// 32 bytes of the system's random source as 64 hex digits.
CZuError NewHexKey(std::string& key) {
  unsigned char bytes[kKeyBytes];
  size_t have = 0;
  CZuFile random;
  CZuError err = random.Open("/dev/urandom", O_RDONLY, 0);
  // A read may return fewer bytes than asked, so the loop goes on from where the last one stopped;
  // a read of 0 bytes becomes an error, or the loop would never end.
  while (!err.IsError() && have < kKeyBytes) {
    size_t got = 0;
    err = random.Read(bytes + have, kKeyBytes - have, &got);
    if (!err.IsError() && got == 0)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 5, "The random source ended early");
    have += got;
  }
  if (err.IsError()) return err.Push(FX_HERE);
  static const char kHex[] = "0123456789abcdef";
  key.clear();
  for (unsigned char& byte : bytes) {
    // High half first: byte 0xa7 gives "a" and then "7", so 32 bytes make 64 digits.
    key += kHex[byte >> 4];
    key += kHex[byte & 0xf];
    byte = 0;
  }
  return CZuError::Success();
}

}  // namespace

CZuError EnsureSecuredBrowseKey() {
  using Handler = I2::SecuredMessageHandler;
  TXPlatformInfo info;
  std::string key;
  // A nonzero result means the key is there. Replacing it would make requests signed with the old
  // key fail their check.
  if (info.getString(Handler::kKeySection, Handler::kKeyName, &key) != 0) return CZuError::Success();
  CZuError err = NewHexKey(key);
  if (!err.IsError())
    err = PlatformRegistry::SetValue(PlatformRegistry::SiteFile(), Handler::kKeySection,
                                     Handler::kKeyName, key);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to make the secured browse key");
  return CZuError::Success();
}

}  // namespace lmsite
