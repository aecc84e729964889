// The item lists a killed backup was writing: removed at the next start.
#include <cerrno>
#include <string>
#include <vector>

#include "backup/backup_base.h"
#include "foundation/directory.h"
#include "foundation/error.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "runtime/logging.h"

// Names are gathered first and unlinked once the listing is closed, so the folder does not change
// while it is read. A machine with no JobResults folder yet has nothing to remove, which is a
// success.
CZuError RemoveAbandonedItemLists(const std::string& client) {
  const std::string folder = PlatformSite::MachineDir(client) + "/JobResults";
  CZuDirectory listing;
  CZuError err = listing.Open(folder, ".*.items.tmp", false);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) == ENOENT) return CZuError::Success();
  std::vector<std::string> left;
  for (bool done = false; !err.IsError();) {
    SZuDirEntry entry;
    err = listing.GetEntry(&entry, done);
    if (err.IsError() || done) break;
    // The pattern given to Open only narrows the listing; IsTempName decides, and a folder of a
    // matching name is left.
    if (!entry.isDirectory && StoreResults::IsTempName(entry.name.str()))
      left.push_back(entry.name.str());
  }
  listing.Close();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to list [%s]", folder.c_str());
  I2::Utils::DbgLogger logger;
  for (const std::string& name : left) {
    const std::string path = folder + "/" + name;
    // A name that is gone by now counts as removed. Another failure ends the sweep at once and
    // leaves the later names for the next call.
    if (FXOs::Get().Unlink(path.c_str()) != 0 && errno != ENOENT)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", path.c_str());
    LM_LOG(logger, 0, "Backup: removed the item list [%s] a killed writer left", path.c_str());
  }
  return CZuError::Success();
}
