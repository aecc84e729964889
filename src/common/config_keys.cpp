/*
 * Expands the LM_CONFIG_KEYS list into one constant table of key strings, checks its length at
 * compile time and hands it out as a fixed-size span.
 */
#include "common/config_keys.h"

#include <iterator>

namespace I2::Utils {

namespace {

#define LM_CONFIG_KEY_ENTRY(key) CONFIGID_##key,
constexpr const char* kConfigKeys[] = {LM_CONFIG_KEYS(LM_CONFIG_KEY_ENTRY)};
#undef LM_CONFIG_KEY_ENTRY

static_assert(std::size(kConfigKeys) == kConfigKeyCount);

}  // namespace

std::span<const char* const, kConfigKeyCount> ConfigKeyTable() {
  return std::span<const char* const, kConfigKeyCount>(kConfigKeys);
}

}  // namespace I2::Utils
