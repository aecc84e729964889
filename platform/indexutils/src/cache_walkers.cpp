/*
 * Gathers paths from a directory walk into a list of strings. GetDirectoryList starts the walk
 * with a visitor and passes the list as its context; the visitors differ in the depth and kind of
 * entry they take, and none of them returns an error. On request the regular files among the
 * results are also written to a file.
 */
#include "indexutils/cache_walkers.h"

#include <sys/stat.h>

#include <limits>

#include "foundation/os.h"
#include "indexutils/set_data_layout.h"
#include "replace_file.h"

namespace I2::Utils {

namespace {

bool Hidden(const CZuDirectory::WalkEntry& entry) {
  return entry.name.empty() || entry.name[0] == '.';
}

// The cast is unchecked: context has to point to a vector of strings, as GetDirectoryList passes
// it.
void Collect(const CZuDirectory::WalkEntry& entry, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(entry.path);
}

CZuError FoldersAt(const CZuDirectory::WalkEntry& entry, void* context, int depth) {
  if (entry.depth == depth && entry.isDirectory && !Hidden(entry)) Collect(entry, context);
  return CZuError::Success();
}

}  // namespace

CZuError IdxLogDirWalker(const CZuDirectory::WalkEntry& entry, void* context) {
  // Folders are taken at depth 2, so the depth limit given to GetDirectoryList must let the walk
  // get that far.
  return FoldersAt(entry, context, 2);
}

CZuError IdxDbDirWalker(const CZuDirectory::WalkEntry& entry, void* context) {
  return FoldersAt(entry, context, 0);
}

CZuError IdxReportDirWalker(const CZuDirectory::WalkEntry& entry, void* context) {
  return FoldersAt(entry, context, SetDataLayout::kReportFolderDepth);
}

CZuError IdxMaintenanceDirWalker(const CZuDirectory::WalkEntry& entry, void* context) {
  if (entry.depth != SetDataLayout::kMaintenanceEntryDepth || Hidden(entry))
    return CZuError::Success();
  struct stat st {};
  // Lstat does not follow links, so a link is not taken as a regular file. An entry that can't be
  // examined is passed over without an error.
  if (entry.isDirectory ||
      (FXOs::Get().Lstat(entry.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)))
    Collect(entry, context);
  return CZuError::Success();
}

CZuError DirectoryWalker(const CZuDirectory::WalkEntry& entry, void* context) {
  Collect(entry, context);
  return CZuError::Success();
}

CZuError GetDirectoryList(const std::string& directory, const std::string& collectFile,
                          std::vector<std::string>& list, int depth,
                          CZuDirectory::Visitor walker, bool, bool) {
  // A negative depth means no limit.
  const int maxDepth = depth < 0 ? std::numeric_limits<int>::max() : depth;
  CZuError err = CZuDirectory::Walk(directory, &list, maxDepth, true, walker);
  if (err.IsError()) return err.Push(FX_HERE);
  if (collectFile.empty()) return CZuError::Success();
  std::string text;
  // Folders stay in the list but are not written to the file. Nothing here empties the list first,
  // so paths the caller left in it are written too if they are regular files.
  for (const std::string& path : list) {
    struct stat st {};
    if (FXOs::Get().Lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) text += path + "\n";
  }
  err = ReplaceFileContent(collectFile, text, 0600);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2::Utils
