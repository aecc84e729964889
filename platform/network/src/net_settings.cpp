#include "net_settings.h"

#include <string.h>

#include <algorithm>

#include "appmgr/platform_info.h"

namespace netimpl {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

NetSettings::~NetSettings() {
  if (!siteKey.empty()) explicit_bzero(siteKey.data(), siteKey.size());
}

bool ParseHexKey(const std::string& text, std::vector<uint8_t>& key) {
  if (text.size() < 32 || text.size() > 512 || text.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      explicit_bzero(bytes.data(), bytes.size());
      return false;
    }
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!key.empty()) explicit_bzero(key.data(), key.size());
  key.swap(bytes);
  return true;
}

CZuError NetSettings::Load(NetSettings& out) {
  TXPlatformInfo registry;
  std::string keyText;
  if (registry.getString("Network", "SiteKey", &keyText) == 0 || keyText.empty()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "No site key: [Network] SiteKey is not set in the registry; "
                                   "sessions cannot be made without it");
  }
  bool parsed = ParseHexKey(keyText, out.siteKey);
  explicit_bzero(keyText.data(), keyText.size());
  if (!parsed) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "[Network] SiteKey is not a key: it must be an even number "
                                   "(32 to 512) of hex digits");
  }
  unsigned long frameBytes = 0;
  out.maxFrameBytes = kDefaultMaxFrameBytes;
  if (registry.getNumber("Network", "MaxFrameBytes", &frameBytes) != 0 && frameBytes > 0) {
    out.maxFrameBytes = std::clamp<size_t>(frameBytes, kMinMaxFrameBytes, kMaxMaxFrameBytes);
  }
  return CZuError::Success();
}

}  // namespace netimpl
