/*
 * Classifies cache entries by their names alone, without looking at the disk. Database folders are
 * recognised by their GUID form, pruned ones by the same form plus a suffix, and numbered files by
 * their folder and type suffix.
 */
#include "indexutils/cache_names.h"

#include <cctype>

namespace I2::Utils {

bool IsServiceTempEntry(const std::string& name) {
  for (const char* entry : kServiceTempEntries) {
    if (name == entry) return true;
  }
  return false;
}

bool IsActiveDB(const std::string& name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // The form is 8-4-4-4-12, which puts the dashes at offsets 8, 13, 18 and 23. Hex digits of
    // either case pass.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool IsPrunedDbGUID(const std::string& name) {
  const std::string suffix = PRUNED_DB_SUFFIX;
  // The length test comes first because comparing from offset 36 in a shorter name would throw.
  return name.size() == 36 + suffix.size() && name.compare(36, suffix.size(), suffix) == 0 &&
         IsActiveDB(name.substr(0, 36));
}

bool IsFileTypePresentInParentDirectory(const std::string& path,
                                        const std::string& parentDirectory,
                                        const std::string& typeSuffix, std::string& identifier) {
  std::string parent = parentDirectory;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // The slash test keeps "/cache10/5.x" from counting as a file in "/cache1".
  if (typeSuffix.empty() || path.size() <= parent.size() + 1 ||
      path.compare(0, parent.size(), parent) != 0 || path[parent.size()] != '/')
    return false;
  const std::string name = path.substr(parent.size() + 1);
  // The name must be longer than the suffix, so at least one digit is left over: "/p/12.idx" in
  // "/p" with ".idx" gives "12". On a mismatch identifier keeps its old value.
  if (name.find('/') != std::string::npos || name.size() <= typeSuffix.size() ||
      name.compare(name.size() - typeSuffix.size(), typeSuffix.size(), typeSuffix) != 0)
    return false;
  const std::string digits = name.substr(0, name.size() - typeSuffix.size());
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  identifier = digits;
  return true;
}

}  // namespace I2::Utils
