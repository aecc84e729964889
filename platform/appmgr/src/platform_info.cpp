/*
 * Reads typed settings from the registry files. Lookup searches the machine's file and then the
 * site's, so a machine's value overrides the site's, and each getter converts the raw text.
 * Getters return 1 on success; on failure they return 0, leave the caller's value unchanged and
 * keep the reason in lastError_: 2 for not found, 13 for text that does not convert, or the read's
 * errno.
 */
#include "appmgr/platform_info.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "appmgr/registry_files.h"
#include "foundation/site.h"
#include "ini_text.h"
#include "registry_io.h"

namespace {

constexpr int64_t kErrorFileNotFound = 2;
constexpr int64_t kErrorInvalidData = 13;

// Registry numbers are decimal, or hexadecimal with a 0x prefix (after an
// optional sign); a leading 0 alone does not mean octal.
int BaseOf(const std::string& text) {
  // front() needs a non-empty text, which both callers check first. "-0x10" gives base 16, and
  // "010" reads as ten.
  size_t at = text.front() == '-' || text.front() == '+' ? 1 : 0;
  return text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0 ? 16 : 10;
}

bool ParseSigned(const std::string& text, long long* out) {
  if (text.empty()) return false;
  // An overflow shows only in errno, so it is cleared before the call. The test of *end refuses
  // trailing text such as "12ab".
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, BaseOf(text));
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = value;
  return true;
}

// A leading minus wraps, as strtoul does.
bool ParseUnsigned(const std::string& text, unsigned long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, BaseOf(text));
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = value;
  return true;
}

bool ParseBool(const std::string& text, bool* out) {
  long long number = 0;
  // Numbers are tried first: 0 is false and any other, such as 2 or -1, is true. The words match
  // in any letter case.
  if (ParseSigned(text, &number)) {
    *out = number != 0;
    return true;
  }
  for (const char* word : {"true", "yes", "on"}) {
    if (strcasecmp(text.c_str(), word) == 0) {
      *out = true;
      return true;
    }
  }
  for (const char* word : {"false", "no", "off"}) {
    if (strcasecmp(text.c_str(), word) == 0) {
      *out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

bool TXPlatformInfo::Lookup(const std::string& section, const std::string& name,
                            std::string* raw) {
  const std::string files[] = {PlatformRegistry::MachineFile(PlatformSite::ClientName()),
                               PlatformRegistry::SiteFile()};
  for (const std::string& file : files) {
    if (file.empty()) continue;
    std::string text;
    CZuError err = ReadRegistryFile(file, &text);
    // A failed read ends the search instead of going on to the site's file, whose value might
    // differ from the machine's own.
    if (err.IsError()) {
      lastError_ = FXErrorUtil::GetErrNo(err);
      return false;
    }
    if (IniText(text).Find(section, name, raw)) {
      lastError_ = 0;
      return true;
    }
  }
  lastError_ = kErrorFileNotFound;
  return false;
}

int TXPlatformInfo::getRegInt(const std::string& section, const std::string& name, int* value) {
  std::string raw;
  if (!Lookup(section, name, &raw)) return 0;
  long long number = 0;
  // The range is checked before the cast, so 3000000000 is reported as invalid data and does not
  // wrap.
  if (!ParseSigned(raw, &number) || number < INT32_MIN || number > INT32_MAX) {
    lastError_ = kErrorInvalidData;
    return 0;
  }
  *value = static_cast<int>(number);
  return 1;
}

int TXPlatformInfo::getBoolean(const std::string& section, const std::string& name, bool* value) {
  std::string raw;
  if (!Lookup(section, name, &raw)) return 0;
  if (!ParseBool(raw, value)) {
    lastError_ = kErrorInvalidData;
    return 0;
  }
  return 1;
}

int TXPlatformInfo::getString(const std::string& section, const std::string& name,
                              std::string* value) {
  std::string raw;
  // A value that is present but empty counts as found and returns 1, so callers that need text
  // test for empty themselves.
  if (!Lookup(section, name, &raw)) return 0;
  *value = std::move(raw);
  return 1;
}

int TXPlatformInfo::getNumber(const std::string& section, const std::string& name,
                              unsigned long* value) {
  std::string raw;
  if (!Lookup(section, name, &raw)) return 0;
  if (!ParseUnsigned(raw, value)) {
    lastError_ = kErrorInvalidData;
    return 0;
  }
  return 1;
}
