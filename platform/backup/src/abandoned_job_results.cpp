// The temporaries a killed run left in a machine's JobResults folder:
// removed at the next start.
#include <cerrno>
#include <string>
#include <vector>

#include "backup/backup_base.h"
#include "foundation/directory.h"
#include "foundation/error.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "runtime/logging.h"
#include "runtime/md_process.h"

namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The entries of folder, each with whether it is a folder; a missing folder
// has none, one that cannot be listed is an error.
CZuError ListFolder(const std::string& folder, std::vector<SZuDirEntry>& entries) {
  CZuDirectory listing;
  CZuError err = listing.Open(folder, "*", false);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) == ENOENT) return CZuError::Success();
  for (bool done = false; !err.IsError();) {
    SZuDirEntry entry;
    err = listing.GetEntry(&entry, done);
    if (err.IsError() || done) break;
    entries.push_back(entry);
  }
  if (err.IsError()) return err.Push(FX_HERE, "Failed to list [%s]", folder.c_str());
  return CZuError::Success();
}

CZuError Remove(const std::string& path, I2::Utils::DbgLogger& logger) {
  if (FXOs::Get().Unlink(path.c_str()) != 0 && errno != ENOENT)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", path.c_str());
  LM_LOG(logger, 0, "Backup: removed [%s], left by a killed run", path.c_str());
  return CZuError::Success();
}

}  // namespace

CZuError RemoveAbandonedJobResultsTemporaries(const std::string& client) {
  const std::string root = PlatformSite::MachineDir(client) + "/JobResults";
  I2::Utils::DbgLogger logger;
  std::vector<SZuDirEntry> entries;
  CZuError err = ListFolder(root, entries);
  for (size_t i = 0; !err.IsError() && i < entries.size(); ++i) {
    const std::string name = entries[i].name.str();
    const std::string path = root + "/" + name;
    if (!entries[i].isDirectory) {
      if (StoreResults::IsTempName(name)) err = Remove(path, logger);
      continue;
    }
    if (!AllDigits(name)) continue;
    std::vector<SZuDirEntry> copies;
    err = ListFolder(path, copies);
    for (size_t c = 0; !err.IsError() && c < copies.size(); ++c) {
      int64_t writer = 0;
      const std::string copy = copies[c].name.str();
      if (!copies[c].isDirectory && FXFile::IsCopyTempName(copy, writer) &&
          !MDProcess(writer).isAlive())
        err = Remove(path + "/" + copy, logger);
    }
  }
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}
