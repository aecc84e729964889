/*
 * Reads settings of the "Indexing" section as a number or as text, through two overloads that work
 * alike. The unnamed second parameter has no effect on either.
 */
#include "indexutils/config_loader.h"

namespace I2::Utils {

namespace {

constexpr char kIndexingSection[] = "Indexing";

}  // namespace

CZuError ConfigLoader::GetProperty(const std::string& key, const std::string&,
                                   int& value) {
  // Here 0 means failure, the reverse of the errno-style calls. The reason is fetched from the
  // same info_ object before anything else is asked of it.
  if (info_.getRegInt(kIndexingSection, key, &value) == 0) {
    return FXErrorUtil::ErrorWin32(FX_HERE, static_cast<unsigned int>(info_.getLastError()),
                                   "Setting [%s] not read from [%s], keeping [%d]", key.c_str(),
                                   kIndexingSection, value);
  }
  // The level is tested first so that the function text is not built when the message would not be
  // logged.
  if (EvDebug::getDebugLevel() >= 2)
    log_.DebugLvl(EvDebug::FunctionText(__PRETTY_FUNCTION__), 2, "Setting [%s] is [%d]",
                  key.c_str(), value);
  return CZuError::Success();
}

CZuError ConfigLoader::GetProperty(const std::string& key, const std::string&,
                                   std::string& value) {
  if (info_.getString(kIndexingSection, key, &value) == 0) {
    return FXErrorUtil::ErrorWin32(FX_HERE, static_cast<unsigned int>(info_.getLastError()),
                                   "Setting [%s] not read from [%s]", key.c_str(),
                                   kIndexingSection);
  }
  if (EvDebug::getDebugLevel() >= 2)
    log_.DebugLvl(EvDebug::FunctionText(__PRETTY_FUNCTION__), 2, "Setting [%s] is [%s]",
                  key.c_str(), value.c_str());
  return CZuError::Success();
}

}  // namespace I2::Utils
