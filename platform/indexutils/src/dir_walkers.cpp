/*
 * Walk callbacks that append the paths of depth 0, non-hidden folders to the caller's list; the
 * database variant also drops folders whose name IsSafePathName rejects, while the log variant
 * keeps them.
 */
#include "indexutils/dir_walkers.h"

#include "indexutils/safe_names.h"

namespace I2::Utils {

namespace {

bool IsVisibleFolder(const CZuDirectory::WalkEntry& entry) {
  return entry.depth == 0 && entry.isDirectory && !entry.name.empty() && entry.name[0] != '.';
}

}  // namespace

void IdxLogDirWalker(const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
  if (IsVisibleFolder(entry)) found.push_back(entry.path);
}

void IdxDbDirWalker(const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
  if (IsVisibleFolder(entry) && IsSafePathName(entry.name)) found.push_back(entry.path);
}

}  // namespace I2::Utils
