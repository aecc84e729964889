// ConfigLoader: reads one indexing setting (registry section "Indexing") by
// its key. Build one on the stack for each read; it keeps nothing between
// reads, so a changed setting is seen by the next read. Not shared between
// threads.
//
// The caller presets the default: a key that is absent, unreadable or not of
// the asked kind leaves the value as it was and gives an error result (the
// registry's error code, 2 for an absent key).
#pragma once

#include <string>

#include "appmgr/platform_info.h"
#include "foundation/error.h"
#include "runtime/ev_debug.h"

namespace I2::Utils {

class ConfigLoader {
 public:
  ConfigLoader() : log_(nullptr) {}

  // qualifier: "" or the client the setting is read for; the value comes
  // from this machine's "Indexing" section either way.
  CZuError GetProperty(const std::string& key, const std::string& qualifier, int& value);
  CZuError GetProperty(const std::string& key, const std::string& qualifier, std::string& value);

 private:
  TXPlatformInfo info_;
  EvDebug log_;
};

}  // namespace I2::Utils
