// Helpers shared by the cleanup passes (private to src/cleanup). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/error.h"

namespace I2::CleanupDetail {

// An integer setting, or nothing when the key is absent or unreadable.
std::optional<int> ReadSetting(const char* key);
// The short text of an error (code and first message), for reasons.
std::string ReasonOf(const CZuError& error);
// The leading decimal digits of text as a number (0 when there are none).
uint64_t LeadingNumber(const std::string& text);
// ENOENT from the OS seam (a path that is not there).
bool IsMissing(const CZuError& error);
// dir is missing: a listing of it is empty rather than a failure.
bool DirectoryMissing(const std::string& dir);

}  // namespace I2::CleanupDetail
