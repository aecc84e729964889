// The temporaries a killed run left in a machine's JobResults folder:
// removed at the next start.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "backup/backup_base.h"
#include "foundation/directory.h"
#include "foundation/error.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "runtime/logging.h"
#include "runtime/md_process.h"

namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Collects the regular files of the walk that are left over: an item-list
// temporary of the folder itself, or in a job's results folder a copy
// temporary whose writer has ended. No link is followed.
void CollectLeftOver(const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
  if (entry.status == nullptr || !S_ISREG(entry.status->st_mode)) return;
  int64_t writer = 0;
  const bool left =
      entry.depth == 0
          ? StoreResults::IsTempName(entry.name)
          : AllDigits(CZuPath::GetBaseName(*entry.directory)) &&
                FXFile::IsCopyTempName(entry.name, writer) && !MDProcess(writer).isAlive();
  if (left) found.push_back(entry.path);
}

}  // namespace

CZuError RemoveAbandonedJobResultsTemporaries(const std::string& client) {
  const std::string root = PlatformSite::MachineDir(client) + "/JobResults";
  struct stat st {};
  if (FXOs::Get().Lstat(root.c_str(), &st) != 0 && errno == ENOENT) return CZuError::Success();
  std::vector<std::string> left;
  CZuError err = CZuDirectory::Walk(root, left, 1, false, CollectLeftOver);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to look for left-over temporaries");
  I2::Utils::DbgLogger logger;
  for (const std::string& path : left) {
    if (FXOs::Get().Unlink(path.c_str()) != 0 && errno != ENOENT)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", path.c_str());
    LM_LOG(logger, 0, "Backup: removed [%s], left by a killed run", path.c_str());
  }
  return CZuError::Success();
}
