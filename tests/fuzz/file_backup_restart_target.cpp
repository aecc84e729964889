// Fuzz target: what a restarted file backup job reads: the job manager's
// restart string, a collect file's restart-information file and the collect
// file its cleanup deletes by. The input is one byte choosing the job's
// application type, then three parts (SplitInput): the restart string, the
// restart information and the collect file, in which "@SWEEP@" stands for
// the sweep path. A private folder holds the sweep path (a dump folder with
// an agent ".xml", a loose dump, a link to a folder outside) and, beside it,
// a folder outside that holds a file of its own. The job reads the restart
// string and the restart information, writes the information again and
// reads it back, then cleans up after the collect file as backed up.
// Checked: no crash; the information written reads back as the same phase
// and times; nothing outside the sweep path is removed or added.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/collect_file_info.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/scan_policy.h"
#include "fuzz_target.h"
#include "messages/message_classes.h"
#include "private_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kJobId = 17;
constexpr int32_t kAppTypes[] = {3, 22, 80, 104, 135, 0};

// The files the sweep path starts with, and the one outside it.
void LaySweepPath(const fs::path& sweep, const fs::path& outside) {
  lmfuzz::EmptyFolder(sweep);
  lmfuzz::EmptyFolder(sweep / "ts1");
  lmfuzz::EmptyFolder(outside);
  lmfuzz::WriteInputFile(sweep / "ts1" / "full.dmp", "dump");
  lmfuzz::WriteInputFile(sweep / "ts1" / "agent.xml", "<metadata/>");
  lmfuzz::WriteInputFile(sweep / "loose.log", "log");
  lmfuzz::WriteInputFile(outside / "keep.dmp", "not the job's");
  std::error_code err;
  fs::create_directory_symlink(outside, sweep / "link", err);
  if (err) lmfuzz::Broken("cannot link out of the sweep path");
}

std::string Replaced(std::string text, const std::string& sweep) {
  const std::string mark = "@SWEEP@";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + sweep.size()))
    text.replace(at, mark.size(), sweep);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t appType = kAppTypes[data[0] % (sizeof kAppTypes / sizeof kAppTypes[0])];
  const std::vector<std::string> parts = lmfuzz::SplitInput(data + 1, size - 1, 3);
  const fs::path scratch = lmfuzz::PrivateFolder::Of("file_backup_restart").Path();
  const fs::path sweep = scratch / "sweep";
  const fs::path outside = scratch / "outside";
  LaySweepPath(sweep, outside);

  JobManager::ArchiveIndexParam request;
  constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
  request.setint64(2, 2, kJobId, kTag, 0x9a9b8);
  request.setint64(16, 28, appType, kTag, 0xad84fb);
  I2::BackupFilesInLogManager job(request);

  job.setRestartString(parts[0]);
  (void)job.parseOffsetsFromRestartString();

  const std::string collectFile = (sweep / "collecttot1.txf").string();
  I2::DbLogsBkpCollectFileInfo record(collectFile, sweep.string(), 0, 1);
  const std::string restartInfo =
      (sweep / ("collecttot_1_" + std::to_string(kJobId) + ".restartinfo")).string();
  lmfuzz::WriteInputFile(restartInfo, parts[1]);
  job.parseCollectFileRestartInfoFileAndPopulateOffset(record);

  // What is written is read back the same.
  const int32_t phase = record.phase < 0 ? 0 : record.phase % 7;
  job.saveRestartInfo(record, static_cast<I2::BackupFilesInLogManager::Phase>(phase));
  I2::DbLogsBkpCollectFileInfo again(collectFile, sweep.string(), 0, 1);
  job.parseCollectFileRestartInfoFileAndPopulateOffset(again);
  if (again.phase != phase) lmfuzz::Broken("the restart information reads back another phase");
  if (record.scanHandler != nullptr && again.scanHandler != nullptr &&
      (again.scanHandler->earliestTime != record.scanHandler->earliestTime ||
       again.scanHandler->latestTime != record.scanHandler->latestTime))
    lmfuzz::Broken("the restart information reads back other times");

  // The collect file and its job copy (written last: the items are older).
  const std::string listed = Replaced(parts[2], sweep.string());
  lmfuzz::WriteInputFile(collectFile, listed);
  lmfuzz::WriteInputFile(job.GetCollectFileCopyForJobId(sweep.string(), 1, kJobId), listed);
  record.backupDone = true;
  job.getCollectFileInfo()->push_back(record);
  (void)job.DoCleanup();

  lmfuzz::CheckOnlyEntries(scratch, {"sweep", "outside"});
  lmfuzz::CheckOnlyEntries(outside, {"keep.dmp"});
  if (!fs::is_regular_file(outside / "keep.dmp")) lmfuzz::Broken("a file outside the sweep path removed");
  if (!fs::is_symlink(sweep / "link")) lmfuzz::Broken("the link out of the sweep path removed");
  return 0;
}
