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

// The record names of a sweep path ("<hash of the path>", 16 lower-case hex
// digits) and of a job's one in it ("<hash>_<job id>").
bool IsPathHash(const std::string& text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}
bool IsPathHashAndJob(const std::string& text) {
  return text.size() > 17 && text[16] == '_' && IsPathHash(text.substr(0, 16)) &&
         AllDigits(text.substr(17));
}

// A record the jobs write whole into place (FXFile::WriteFileIntoPlace):
// prefix, a part of the given form, suffix.
struct RecordForm {
  const char* prefix;
  bool (*part)(const std::string&);
  const char* suffix;
};

// The records of the job results' folders: a sweep path's swept files, a
// job's held files of a sweep path, and in a job's own folder its records of
// backed-up items and of metadata files and its copies of its collect files.
constexpr RecordForm kSweptFilesForms[] = {{"", IsPathHash, ".items"}};
constexpr RecordForm kHeldFilesForms[] = {{"", IsPathHashAndJob, ".items"}};
constexpr RecordForm kJobForms[] = {{"backedup", AllDigits, ".items"},
                                    {"collecttot", AllDigits, ".metadatafiles"},
                                    {"collecttot", AllDigits, ".txf"}};

template <size_t N>
bool IsRecordName(const std::string& name, const RecordForm (&forms)[N]) {
  for (const RecordForm& form : forms) {
    const std::string prefix = form.prefix;
    const std::string suffix = form.suffix;
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix) &&
        form.part(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())))
      return true;
  }
  return false;
}

// Whether name, in the results folder named folder, is the temporary of a
// record written there whole.
bool IsRecordWriteTemporary(const std::string& folder, const std::string& name) {
  std::string record;
  if (!FXFile::IsWriteTempName(name, record)) return false;
  if (folder == "SweptFiles") return IsRecordName(record, kSweptFilesForms);
  if (folder == "HeldFiles") return IsRecordName(record, kHeldFilesForms);
  return AllDigits(folder) && IsRecordName(record, kJobForms);
}

// Collects the regular files of the walk that are left over: an item-list
// temporary of the folder itself; in a results folder the temporary of a
// record written whole, and in a job's results folder a copy temporary
// whose writer has ended. No link is followed.
void CollectLeftOver(const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
  if (entry.status == nullptr || !S_ISREG(entry.status->st_mode)) return;
  if (entry.depth == 0) {
    if (StoreResults::IsTempName(entry.name)) found.push_back(entry.path);
    return;
  }
  const std::string folder = CZuPath::GetBaseName(*entry.directory);
  int64_t writer = 0;
  if (IsRecordWriteTemporary(folder, entry.name) ||
      (AllDigits(folder) && FXFile::IsCopyTempName(entry.name, writer) &&
       !MDProcess(writer).isAlive()))
    found.push_back(entry.path);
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
