/*
 * Gathers figures about folder trees: the names of direct subfolders, totals of files and bytes,
 * and counts of matching file names. The two tree functions share one recursive walk that hands
 * each regular file to a callback, which adds to the caller's figures. Those figures are not reset
 * first, so several trees can be summed, and after an error they keep what was added up to then.
 */
#include "cache_tree.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "foundation/directory.h"
#include "foundation/os.h"
#include "foundation/path.h"

namespace I2::CacheTree {

namespace {

bool Quitting(const std::atomic<bool>* quit) {
  return quit != nullptr && quit->load(std::memory_order_acquire);
}

// Calls onFile with the path and status of every regular file below dir.
CZuError Walk(const std::string& dir, const std::atomic<bool>* quit,
              const std::function<void(const std::string&, const struct stat&)>& onFile) {
  // Asked once per folder, so a stop takes effect at the next folder entered, not in the middle of
  // a long list of files.
  if (Quitting(quit)) return FXErrorUtil::ErrorErrNo(FX_HERE, EINTR, "The walk was stopped");
  CZuDirectory listing;
  CZuError err = listing.Open(dir, "*", false);
  bool done = false;
  while (!err.IsError()) {
    SZuDirEntry entry;
    err = listing.GetEntry(&entry, done);
    if (err.IsError() || done) break;
    const std::string path = CZuPath::Append(dir, entry.name.str()).str();
    struct stat st {};
    // Lstat reports a link as itself, so a link counts neither as folder nor as regular file, and
    // one that points back to a parent cannot make the walk endless.
    if (FXOs::Get().Lstat(path.c_str(), &st) != 0) continue;  // gone while listed
    if (S_ISDIR(st.st_mode)) {
      err = Walk(path, quit, onFile);
    } else if (S_ISREG(st.st_mode)) {
      onFile(path, st);
    }
  }
  if (err.IsError()) return err.Push(FX_HERE, "Failed to walk [%s]", dir.c_str());
  return CZuError::Success();
}

}  // namespace

CZuError Subfolders(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  if (!CZuPath::Exists(dir)) return CZuError::Success();
  CZuDirectory listing;
  CZuError err = listing.Open(dir, "*", false);
  bool done = false;
  while (!err.IsError()) {
    SZuDirEntry entry;
    err = listing.GetEntry(&entry, done);
    if (err.IsError() || done) break;
    if (entry.isDirectory) names.push_back(entry.name.str());
  }
  if (err.IsError()) return err.Push(FX_HERE, "Failed to list [%s]", dir.c_str());
  return CZuError::Success();
}

CZuError AddTree(const std::string& dir, const std::atomic<bool>* quit, Usage& usage) {
  CZuError err = Walk(dir, quit, [&usage](const std::string&, const struct stat& st) {
    ++usage.files;
    usage.bytes += static_cast<uint64_t>(st.st_size);
    if (st.st_mtime > usage.newestChange) usage.newestChange = st.st_mtime;
  });
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError CountFiles(const std::string& dir, const std::string& pattern,
                    const std::atomic<bool>* quit, uint64_t& count) {
  CZuError err = Walk(dir, quit, [&](const std::string& path, const struct stat&) {
    // Only the base name is matched, so the names of the folders above a file play no part.
    if (CZuDirectory::MatchWildcard(CZuPath::GetBaseName(path).c_str(), pattern.c_str(), false))
      ++count;
  });
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2::CacheTree
