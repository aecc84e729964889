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

}  // namespace I2::Utils
