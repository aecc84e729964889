/*
 * Builds and takes apart the text ids of streams and view components, and turns action-log numbers
 * into file names and back. Parsing is stricter than building: an id must split into the exact
 * number of accepted names, and a log file name must be just what makeLogfileName gives for its
 * number. The functions that return CZuError report rejected text as error 22 and leave their
 * outputs untouched.
 */
#include "indexutils/stream_ids.h"

#include <vector>

#include "foundation/string_util.h"
#include "indexutils/safe_names.h"

namespace I2::Utils {

namespace {

constexpr char kSeparator[] = "*";

// The parts of text when it holds exactly `count` safe names.
bool SplitNames(const std::string& text, size_t count, std::vector<std::string>& parts) {
  parts = FXString::Split(text, kSeparator);
  if (parts.size() != count) return false;
  for (const std::string& part : parts) {
    if (!IsSafePathName(part)) return false;
  }
  return true;
}

}  // namespace

// Joins without checking. A name that itself holds "*" gives an id DeMangleStreamId refuses:
// "a*b", "2", "3" become "a*b*2*3", four parts instead of three.
std::string MangleStreamId(const std::string& streamName, const std::string& secondId,
                           const std::string& thirdId) {
  return streamName + kSeparator + secondId + kSeparator + thirdId;
}

CZuError DeMangleStreamId(const std::string& streamId, std::string& streamName,
                          std::string& secondId, std::string& thirdId) {
  std::vector<std::string> parts;
  if (!SplitNames(streamId, 3, parts))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid stream id [%s]", streamId.c_str());
  streamName = parts[0];
  secondId = parts[1];
  thirdId = parts[2];
  return CZuError::Success();
}

CZuError DeMangleViewComponentId(const std::string& componentId, std::string& secondId,
                                 std::string& thirdId) {
  std::vector<std::string> parts;
  if (!SplitNames(componentId, 2, parts)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid view component id [%s]",
                                   componentId.c_str());
  }
  secondId = parts[0];
  thirdId = parts[1];
  return CZuError::Success();
}

std::string makeLogfileName(uint64_t number) {
  return "ActionLog_" + std::to_string(number) + ".al";
}

bool LogfileNumber(const std::string& name, uint64_t& number) {
  constexpr char kPrefix[] = "ActionLog_";
  constexpr char kSuffix[] = ".al";
  const size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  // At 13 characters or fewer no digit fits between prefix (10) and suffix (3). "ActionLog_42.al"
  // has 15, which leaves the two digits "42".
  if (name.size() <= prefix + suffix || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kSuffix) != 0)
    return false;
  const std::string digits = name.substr(prefix, name.size() - prefix - suffix);
  // Nineteen digits reach at most 9999999999999999999, below the uint64_t limit of
  // 18446744073709551615, so the loop cannot overflow.
  if (digits.size() > 19) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  number = value;
  // Rebuilding the name turns down leading zeros: "ActionLog_007.al" parses to 7, whose name is
  // "ActionLog_7.al". number is already set by then, so callers must go by the result.
  return makeLogfileName(value) == name;
}

CZuError makeLogfileNumber(const std::string& name, uint32_t& number) {
  uint64_t value = 0;
  // The range check comes before the narrowing cast; 4294967296 would otherwise come out as 0.
  if (!LogfileNumber(name, value) || value > UINT32_MAX)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid log file name [%s]", name.c_str());
  number = static_cast<uint32_t>(value);
  return CZuError::Success();
}

}  // namespace I2::Utils
