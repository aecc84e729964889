// CZuDirectory::Copy: the regular files of one folder into another.
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "foundation/directory.h"
#include "foundation/os.h"
#include "file_copy.h"


// All names are gathered and the listing is closed before the first file is written, so new files
// can't turn up in the listing, even when both folders are the same. The first failure ends the
// copy, and files already copied stay in the target.
CZuError CZuDirectory::Copy(const std::string& source, const std::string& target, bool,
                            const std::string& pattern, bool caseInsensitive) {
  CZuDirectory listing;
  CZuError err = listing.Open(source, pattern, caseInsensitive);
  std::vector<std::string> names;
  bool done = false;
  while (!err.IsError()) {
    SZuDirEntry entry;
    err = listing.GetEntry(&entry, done);
    if (err.IsError() || done) break;
    names.push_back(entry.name.str());
  }
  listing.Close();
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& name : names) {
    const std::string from = source + "/" + name;
    // Examined by path, because a listing entry tells only directories from the rest, not links
    // from regular files.
    struct stat st {};
    if (FXOs::Get().Lstat(from.c_str(), &st) != 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to examine [%s]", from.c_str());
    if (!S_ISREG(st.st_mode)) continue;  // folders and links are not copied
    err = fxos::CopyRegularFile(from, target + "/" + name);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}
