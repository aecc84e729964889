// Fuzz target: the files of a job's log folder in the index cache as the
// fetch and archive roads read them. The input is six parts (SplitInput):
// the database folder's job-commit file, the job-commit file of the job's
// first part, a component's commit file, its stream's directory
// information, a temporary archive-file list and the component's first
// log. They are laid out under a private cache folder as
//   job/db/<job-commit>   job/db/s/2/c/<commit> <log 1>   job/db/s/<info>
//   job/<temporary list>  part1/db/<job-commit>  part1/db/s/2/c/<log 1>
// and read by the job-commit reader, the rebuild push's reading of what it
// sends, both consistency checks of the fetch, the fetch's merge of the
// first part into the job, the archive job's collect-file generation and
// its reading of the database's valid streams. Each may fail with an error;
// none may crash, write outside the cache folder, list in the collect file
// a file outside the job's folder or plan to push a log that is not in its
// stream's folder or beyond its count.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/names.h"
#include "fetch/log_fetcher.h"
#include "fetch/push_streams.h"
#include "fuzz_target.h"
#include "indexutils/log_dir_consistency.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_file_lockers.h"
#include "indexutils/stream_ids.h"
#include "private_folder.h"
#include "shipping/job_commit_file.h"
#include "shipping/post_backup_logs_helper.h"
#include "shipping/valid_streams.h"

namespace {

namespace fs = std::filesystem;

void ReadJobCommit(const fs::path& path) {
  Indexing::JobCommit commit;
  if (I2::ReadJobCommitFile(path.string(), commit).IsError()) return;
  (void)I2::JobCommitFields::StartTime(commit);
  (void)I2::JobCommitFields::JobTime(commit);
  (void)I2::JobCommitFields::AfileIds(commit);
  for (const WQMessageBase& count : I2::JobCommitFields::Counts(commit)) {
    (void)I2::StreamCountFields::StreamName(count);
    (void)I2::StreamCountFields::SecondId(count);
    (void)I2::StreamCountFields::ComponentName(count);
    (void)I2::StreamCountFields::LogCount(count);
    (void)I2::StreamCountFields::ChunkCount(count);
  }
}

// The push plans only logs in their stream's folder, within the count.
void CheckPushStreams(const fs::path& dbDir) {
  std::vector<I2::PushStream> streams;
  if (I2::ReadPushStreams(dbDir.string(), "db", 1, streams).IsError()) return;
  for (const I2::PushStream& s : streams) {
    if (!s.listed) lmfuzz::Broken("a job-commit stream is pushed by range");
    for (uint32_t n : s.present) {
      if (n < s.first || n > s.last) lmfuzz::Broken("a pushed log is beyond the count");
      if (!fs::is_regular_file(fs::path(I2::StreamDir(dbDir.string(), s)) /
                               I2::Utils::makeLogfileName(n)))
        lmfuzz::Broken("a pushed log is not in its stream's folder");
    }
  }
}

// Every line of the collect file names a file inside the job's folder.
void CheckCollectFile(const fs::path& jobDir) {
  std::ifstream in(jobDir / I2::COLLECT_FILE);
  if (!in.is_open()) return;
  const std::string inside = jobDir.string() + "/";
  for (std::string line; std::getline(in, line);) {
    const std::string normal = fs::path(line).lexically_normal().string();
    if (normal.compare(0, inside.size(), inside) != 0)
      lmfuzz::Broken("the collect file lists a file outside the job's folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = lmfuzz::SplitInput(data, size, 6);
  const fs::path scratch = lmfuzz::PrivateFolder::Of("job_log_dir").Path();
  const fs::path cache = scratch / "cache";
  const fs::path jobDir = cache / "job";
  const fs::path partDir = cache / "part1";
  const fs::path component = jobDir / "db" / "s" / "2" / "c";
  lmfuzz::EmptyFolder(cache);
  lmfuzz::EmptyFolder(component);
  lmfuzz::EmptyFolder(partDir / "db" / "s" / "2" / "c");
  lmfuzz::WriteInputFile(jobDir / "db" / I2::JOB_COMMIT_FILE, parts[0]);
  lmfuzz::WriteInputFile(partDir / "db" / I2::JOB_COMMIT_FILE, parts[1]);
  lmfuzz::WriteInputFile(component / I2::StreamCommitFileLocker::kFileName, parts[2]);
  lmfuzz::WriteInputFile(jobDir / "db" / "s" / I2::StreamDirInfoFileLocker::kFileName, parts[3]);
  lmfuzz::WriteInputFile(jobDir / (std::string(I2::TEMP_AFILES_FOR_STREAM_PREFIX) + "1"), parts[4]);
  const std::string firstLog = I2::Utils::makeLogfileName(1);
  lmfuzz::WriteInputFile(component / firstLog, parts[5]);
  lmfuzz::WriteInputFile(partDir / "db" / "s" / "2" / "c" / firstLog, parts[5]);

  ReadJobCommit(jobDir / "db" / I2::JOB_COMMIT_FILE);
  CheckPushStreams(jobDir / "db");
  {
    Indexing::DbStreams streams;
    (void)I2::FillDbStreamsFromJobCmt((jobDir / "db" / I2::JOB_COMMIT_FILE).string(), "db", streams);
  }
  (void)I2::Utils::isLogDirConsistent(jobDir.string(), "bs", 0);
  bool consistent = false;
  (void)I2::Utils::isLogDirConsistent(jobDir.string(), "db", 0, consistent);
  {
    I2::LogFetcher fetcher;
    (void)fetcher.MergeLogsDirectories((partDir / "db").string(), (jobDir / "db").string());
  }
  {
    I2::PostBackupLogsHelper helper;
    std::vector<unsigned int> jobAfileIds{1}, validAfileIds;
    uint32_t dbCount = 0;
    bool logsProblem = false;
    if (!helper.GenCollectFile(jobDir.string(), 1, 2, 3, jobAfileIds, validAfileIds, dbCount,
                               logsProblem, false, false, false, false)
             .IsError())
      CheckCollectFile(jobDir);
  }
  lmfuzz::CheckOnlyEntries(scratch, {"cache"});
  lmfuzz::CheckOnlyEntries(cache, {"job", "part1"});
  return 0;
}
