/*
 * Small helpers that read settings, error texts, leading numbers and missing paths for the cleanup
 * passes.
 */
#include "cleanup/cleanup_common.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "foundation/os.h"
#include "indexutils/config_loader.h"

namespace I2::CleanupDetail {

std::optional<int> ReadSetting(const char* key) {
  Utils::ConfigLoader loader;
  int value = 0;
  if (loader.GetProperty(key, "", value).IsError()) return std::nullopt;
  return value;
}

std::string ReasonOf(const CZuError& error) { return error.AsString(kErrorFormatShort); }

// "123_old" gives 123 and "old" gives 0; a number beyond 64 bits wraps.
uint64_t LeadingNumber(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

bool IsMissing(const CZuError& error) {
  return error.IsError() && FXErrorUtil::GetErrNo(error) == ENOENT;
}

// Lstat does not follow links, so a dangling link counts as present, as does a path failing with
// another error.
bool DirectoryMissing(const std::string& dir) {
  struct stat st {};
  return FXOs::Get().Lstat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace I2::CleanupDetail
