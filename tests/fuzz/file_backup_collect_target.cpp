// Fuzz target: a restarted file backup job's collect file as its restart
// road rebuilds it from the job copy and backs it up. The input is one byte
// choosing the job's application type, then three parts (SplitInput): the
// job manager's restart string, the collect file's restart information and
// its job copy, in which "@SWEEP@" stands for the sweep path and "@OUT@"
// for a folder outside it. A private site holds the sweep path (a dump
// folder with an agent ".xml", a loose dump, a collect file of an earlier
// run, a link to the folder outside) and the folder outside, which holds a
// file of its own. The job rebuilds its collect files (restored from the
// job copy, or scanned again) and each one not yet backed up is backed up
// from its restart offset into an archive file. Checked: no crash; a
// rebuilt collect file lies in the sweep path and is the job copy or lists
// only files of the sweep path; the archive file holds only files of the sweep
// path reached without a link, or failed; nothing outside changed.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "backup/backup_base.h"
#include "filebackup/backup_files_job.h"
#include "fuzz_site.h"
#include "fuzz_target.h"
#include "messages/message_classes.h"
#include "private_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr const char kTarget[] = "file_backup_collect";
constexpr int64_t kJobId = 17;
constexpr int32_t kAppTypes[] = {3, 22, 80, 104, 135, 0};
constexpr const char kOutsideBytes[] = "not the job's";

void LaySweepPath(const fs::path& sweep, const fs::path& outside) {
  lmfuzz::EmptyFolder(sweep / "ts1");
  lmfuzz::EmptyFolder(outside);
  lmfuzz::WriteInputFile(sweep / "ts1" / "full.dmp", "dump");
  lmfuzz::WriteInputFile(sweep / "ts1" / "agent.xml", "<metadata/>");
  lmfuzz::WriteInputFile(sweep / "loose.log", "log");
  lmfuzz::WriteInputFile(sweep / "collecttot1.txf", "an earlier run's\n");
  lmfuzz::WriteInputFile(outside / "keep.dmp", kOutsideBytes);
  std::error_code err;
  fs::create_directory_symlink(outside, sweep / "link", err);
  if (err) lmfuzz::Broken("cannot link out of the sweep path");
}

std::string Replaced(std::string text, const std::string& mark, const std::string& by) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every line of a collect file the scan wrote is a file of the sweep path
// or a metadata line.
void CheckScannedLines(const std::string& collectFile, const fs::path& sweep) {
  std::ifstream in(collectFile);
  const std::string inside = sweep.string() + "/";
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || IsDbLogBkpMetadataLine(line)) continue;
    if (fs::path(line).lexically_normal().string().compare(0, inside.size(), inside) != 0)
      lmfuzz::Broken("a scanned collect file lists a file outside the sweep path");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t appType = kAppTypes[data[0] % (sizeof kAppTypes / sizeof kAppTypes[0])];
  const std::vector<std::string> parts = lmfuzz::SplitInput(data + 1, size - 1, 3);
  const lmfuzz::FuzzSite& site = lmfuzz::SiteOf(kTarget);
  static const std::set<std::string> before = lmfuzz::PrivateFolder::Of(kTarget).Names();

  const fs::path sweep = fs::path(site.root) / "mnt" / "TX_APP_DUMPS" / "set";
  const fs::path outside = fs::path(site.root) / "outside";
  std::error_code ignored;
  fs::remove_all(fs::path(site.root) / "mnt", ignored);
  fs::remove_all(fs::path(site.root) / "media", ignored);
  LaySweepPath(sweep, outside);

  JobManager::ArchiveIndexParam request;
  constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
  request.setint64(2, 2, kJobId, kTag, 0x9a9b8);
  request.setint64(16, 28, appType, kTag, 0xad84fb);
  {
    I2::BackupFilesInLogManager job(request);
    const auto mark = [&](const std::string& text) {
      return Replaced(Replaced(text, "@SWEEP@", sweep.string()), "@OUT@", outside.string());
    };
    lmfuzz::WriteInputFile(sweep / ("collecttot_1_" + std::to_string(kJobId) + ".restartinfo"),
                           parts[1]);
    const std::string copy = job.GetCollectFileCopyForJobId(sweep.string(), 1, kJobId);
    const std::string copied = mark(parts[2]);
    lmfuzz::WriteInputFile(copy, copied);
    job.setRestartString(parts[0]);
    (void)job.parseOffsetsFromRestartString();

    if (!job.GenerateCollectFileForMountPaths({sweep.string()}, kJobId).IsError()) {
      for (const I2::DbLogsBkpCollectFileInfo& record : *job.getCollectFileInfo()) {
        if (fs::path(record.collectFile).parent_path() != sweep)
          lmfuzz::Broken("a collect file rebuilt outside the sweep path");
        // Restored from the job copy as it is, or scanned again.
        if (ReadAll(record.collectFile) != copied) CheckScannedLines(record.collectFile, sweep);
        if (record.backupDone) continue;
        const lmfuzz::CollectBackup backup =
            lmfuzz::BackUpCollectFile(record.collectFile, true, static_cast<long>(record.restartOffset));
        lmfuzz::CheckBackedUpInside(site, backup, sweep.string());
      }
    }
  }

  lmfuzz::CheckOnlyEntries(outside, {"keep.dmp"});
  if (fs::file_size(outside / "keep.dmp", ignored) != sizeof kOutsideBytes - 1)
    lmfuzz::Broken("a file outside changed");
  if (!fs::is_symlink(sweep / "link")) lmfuzz::Broken("the link out of the sweep path removed");
  for (const std::string& name : lmfuzz::PrivateFolder::Of(kTarget).Names())
    if (!before.contains(name) && name != "outside" && name != "mnt" && name != "media" &&
        name != "machines" && !name.starts_with("site.db"))
      lmfuzz::Broken("the job wrote beside the site");
  return 0;
}
