// The collect walk of a job log directory: the collect file and the
// job-commit file of each database folder (post_backup_logs_helper.h).
#include <fcntl.h>

#include <algorithm>
#include <thread>

#include "common/names.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_file_lockers.h"
#include "indexutils/stream_ids.h"
#include "shipping/job_commit_file.h"
#include "shipping/post_backup_logs_helper.h"
#include "shipping/published_file.h"

namespace I2 {

namespace {

// The collect file is read only by the log backup that follows, in this
// process: owner-only, like the job-commit files.
constexpr int kCollectFileMode = 0600;

// The logs of a component are checked side by side, this many at a time (at
// most one per processor), a batch of logs after the other: the checks
// decode every record, and the job waits for them.
constexpr uint64_t kValidationBatch = 256;
// hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
// worker. Two processors give 2 workers, sixteen give 4.
unsigned ValidationWorkers() {
  constexpr unsigned kMostWorkers = 4;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
}

CZuError WriteLine(CZuFile& file, const std::string& line) {
  const std::string text = line + "\n";
  CZuError err = file.Write(text.data(), text.size(), nullptr);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The stream-directory information members the walk reads.
std::vector<unsigned int>& StreamAfileIds(Indexing::StreamDirInfo& info) {
  return info.getlistuint(3, 6, Indexing::StreamDirInfo::kTag, 0x91de96, true);
}
int64_t StreamAlwaysValid(const Indexing::StreamDirInfo& info) {
  return info.getint64(7, Indexing::StreamDirInfo::kTag, 0xf0c0d2);
}

}  // namespace

// Walks the database folders of the job one after the other. For each it lists the checked logs in
// the collect file, writes the job-commit file and lists that too. dbCount starts again at zero,
// but jobAfileIds and validAfileIds are only added to and logsProblem is only ever set to true, so
// the caller must initialise them. On an error these outputs keep what was gathered so far, and
// the collect file is not published.
CZuError PostBackupLogsHelper::GenCollectFile(
    std::string jobLogDir, unsigned long startTime, unsigned long jobTime,
    unsigned long thirdJobValue, std::vector<unsigned int>& jobAfileIds,
    std::vector<unsigned int>& validAfileIds, uint32_t& dbCount, bool& logsProblem, bool jobFlagA,
    bool jobFlagB, bool jobFlagC, bool quickValidation) {
  dbCount = 0;
  CZuDirectory reader;
  CZuError err = reader.Open(jobLogDir, "*", false);
  if (err.IsError()) return err.Push(FX_HERE);
  PublishedFile collect;
  err = collect.Create(CZuPath::Append(jobLogDir, COLLECT_FILE).str(), kCollectFileMode);
  if (err.IsError()) return err.Push(FX_HERE);
  SZuDirEntry entry;
  bool done = false;
  err = reader.GetEntry(&entry, done);
  if (err.IsError()) return err.Push(FX_HERE);

  Indexing::JobCommit commit;
  // These values are the same for every database, so they are set once on the one commit message
  // the loop reuses.
  JobCommitFields::SetJobValues(commit, startTime, jobTime, thirdJobValue, m_enableQuotaManagement,
                                m_enableEndUserErase, jobFlagA, jobFlagB, jobFlagC);
  while (!done) {
    // Asked once for each entry; the log checks ask again while they run, since one database can
    // take long.
    if (m_quitChecker.ShouldQuit())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Service shut down detected, Exiting");
    const std::string path = CZuPath::Append(jobLogDir, entry.name.str()).str();
    if (CZuPath::IsDirectory(path)) {
      std::vector<WQMessageBase>& counts = JobCommitFields::Counts(commit);
      // counts is the list inside commit, so what GenCollectFilePerDB adds goes straight into the
      // message. Without the clear, the second database's file would also carry the counts of the
      // first.
      counts.clear();
      err = GenCollectFilePerDB(path, collect.File(), counts, m_totalChunkCommittedObjects,
                                jobAfileIds, validAfileIds, logsProblem, quickValidation);
      if (err.IsError()) return err.Push(FX_HERE);
      // A database folder must yield at least one component with logs. One whose streams were all
      // skipped ends the whole walk here.
      if (counts.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Stream count is empty At Path [%s]",
                                       path.c_str());
      // Must follow GenCollectFilePerDB, which may add ids to jobAfileIds. Ids added for one
      // database stay in the list, so the files of later databases carry them too.
      JobCommitFields::SetAfileIds(commit, jobAfileIds);
      const std::string commitPath = CZuPath::Append(path, JOB_COMMIT_FILE).str();
      err = WriteJobCommitFile(commitPath, commit);
      if (err.IsError()) return err.Push(FX_HERE);
      // The commit file's path comes after the log paths of its database: logs of A, commit file
      // of A, logs of B, commit file of B.
      err = WriteLine(collect.File(), commitPath);
      if (err.IsError()) return err.Push(FX_HERE);
      ++dbCount;
    } else if (path.find(TEMP_AFILES_FOR_STREAM_PREFIX) != std::string::npos) {
      LM_LOG(m_logger, 3, "Found temp afile list file [%s]", path.c_str());
      CZuFile file;
      err = file.Open(path, O_RDONLY, 0);
      if (err.IsError()) return err.Push(FX_HERE);
      Indexing::IdxTmpAfileList list;
      const int result = list.readXmlFromFile(&file);
      if (result != 0) {
        return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                       "Failed to read temp afile list file [%s], retCode [%d] ",
                                       path.c_str(), result);
      }
      // These ids go to validAfileIds only. They do not enter jobAfileIds, so they have no say in
      // which streams GenCollectFilePerDB keeps.
      for (unsigned int id :
           list.getlistuint(1, 1, Indexing::IdxTmpAfileList::kTag, 0x3ef62d, true)) {
        LM_LOG(m_logger, 3, "Adding [%u] from temp afile list to valid afile list", id);
        validAfileIds.push_back(id);
      }
    }
    err = reader.GetEntry(&entry, done);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // Also reached for an empty directory or one with only temporary lists. It returns before
  // Publish, so no collect file is put in place for a job without databases.
  if (dbCount == 0) {
    logsProblem = true;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No Database directory found at job Dir Path [%s]",
                                   jobLogDir.c_str());
  }
  err = collect.Publish();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Goes down three levels of folders (stream, second id, component) and adds one count for each
// component that has logs. chunkTotal is added to, not set: the caller passes one total for all
// databases and does not reset it in the walk.
CZuError PostBackupLogsHelper::GenCollectFilePerDB(
    const std::string& dbDir, CZuFile& collectFile, std::vector<WQMessageBase>& counts,
    uint32_t& chunkTotal, std::vector<unsigned int>& jobAfileIds,
    std::vector<unsigned int>& validAfileIds, bool& logsProblem, bool quickValidation) {
  CZuDirectory streams;
  CZuError err = streams.Open(dbDir, "*", false);
  if (err.IsError()) return err.Push(FX_HERE);
  SZuDirEntry stream;
  bool streamsDone = false;
  // The loop ends on an error as well as at the end of the folder, so err has to be looked at
  // after it; the two inner loops follow the same pattern.
  for (err = streams.GetEntry(&stream, streamsDone); !err.IsError() && !streamsDone;
       err = streams.GetEntry(&stream, streamsDone)) {
    const std::string streamPath = CZuPath::Append(dbDir, stream.name.str()).str();
    // A stream folder without an information file is taken without any test of its ids.
    if (StreamDirInfoFileLocker::fileExists(streamPath)) {
      Indexing::StreamDirInfo info;
      err = StreamDirInfoFileLocker::read(streamPath, info);
      if (err.IsError()) {
        logsProblem = true;
        return err.Push(FX_HERE);
      }
      std::vector<unsigned int>& ids = StreamAfileIds(info);
      // One shared id is enough: a stream with ids 5 and 9 belongs to a job with 9 and 12, while a
      // stream with only 5 does not.
      bool belongs = std::any_of(ids.begin(), ids.end(), [&](unsigned int id) {
        return std::find(jobAfileIds.begin(), jobAfileIds.end(), id) != jobAfileIds.end();
      });
      // Such a stream is kept whatever its ids are. They are added to the job's ids so that the
      // commit file names them, and a stream met later that shares one of them then belongs as
      // well. Ids already present are added again.
      if (StreamAlwaysValid(info) != 0) {
        jobAfileIds.insert(jobAfileIds.end(), ids.begin(), ids.end());
        belongs = true;
      }
      if (!belongs) {
        LM_LOG(m_logger, 0, "Skipping [%s] as it does not have any valid Afile",
               streamPath.c_str());
        // Leaves out the whole stream: its logs are neither checked nor listed nor counted, and
        // its ids do not become valid.
        continue;
      }
      // Adds all ids of the stream, not just the shared ones: in the case of 5 and 9 above, both.
      validAfileIds.insert(validAfileIds.end(), ids.begin(), ids.end());
    }
    if (!CZuPath::IsDirectory(streamPath)) continue;
    // One object serves the whole stream. The inner loops overwrite its second id, component name
    // and log count, and push_back stores a copy, so each entry keeps its own values.
    Indexing::StreamFilesCount count;
    StreamCountFields::SetStreamName(count, stream.name.str());
    CZuDirectory seconds;
    err = seconds.Open(streamPath, "*", false);
    if (err.IsError()) return err.Push(FX_HERE);
    SZuDirEntry second;
    bool secondsDone = false;
    for (err = seconds.GetEntry(&second, secondsDone); !err.IsError() && !secondsDone;
         err = seconds.GetEntry(&second, secondsDone)) {
      const std::string secondPath = CZuPath::Append(streamPath, second.name.str()).str();
      if (!CZuPath::IsDirectory(secondPath)) continue;
      StreamCountFields::SetSecondId(count, second.name.str());
      CZuDirectory components;
      err = components.Open(secondPath, "*", false);
      if (err.IsError()) return err.Push(FX_HERE);
      SZuDirEntry component;
      bool componentsDone = false;
      for (err = components.GetEntry(&component, componentsDone); !err.IsError() && !componentsDone;
           err = components.GetEntry(&component, componentsDone)) {
        const std::string componentPath = CZuPath::Append(secondPath, component.name.str()).str();
        if (!CZuPath::IsDirectory(componentPath)) continue;
        StreamCountFields::SetComponentName(count, component.name.str());
        uint32_t fileCount = 0;
        uint32_t chunkCount = 0;
        err = GenCollectFilePerComponent(componentPath, collectFile, fileCount, chunkCount,
                                         validAfileIds, logsProblem, quickValidation);
        if (err.IsError()) return err.Push(FX_HERE);
        StreamCountFields::SetLogCount(count, fileCount);
        chunkTotal += chunkCount;
        // A component without logs adds no entry, which is how counts can still be empty after a
        // full walk.
        if (fileCount != 0) counts.push_back(count);
      }
      if (err.IsError()) return err.Push(FX_HERE);
    }
    if (err.IsError()) return err.Push(FX_HERE);
  }
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Takes the number of logs from the component's stream commit file and requires each log from 1 to
// that number to pass the check; files numbered higher are not looked at. Without a commit file it
// succeeds and leaves both counts as the caller set them, at zero.
CZuError PostBackupLogsHelper::GenCollectFilePerComponent(const std::string& componentDir,
                                                          CZuFile& collectFile,
                                                          uint32_t& fileCount,
                                                          uint32_t& chunkCount,
                                                          std::vector<unsigned int>&,
                                                          bool& logsProblem,
                                                          bool quickValidation) {
  if (!StreamCommitFileLocker::fileExists(componentDir)) return CZuError::Success();
  Indexing::StreamFilesCount commitCount;
  CZuError err = StreamCommitFileLocker::read(componentDir, commitCount);
  if (err.IsError()) {
    logsProblem = true;
    return err.Push(FX_HERE);
  }
  const uint32_t logs = StreamCountFields::LogCount(commitCount);
  std::vector<std::string> logPaths;
  std::vector<std::string> why;
  // With 600 logs the batches are 1 to 256, 257 to 512 and 513 to 600; with none the loop does not
  // run. The 64-bit counter cannot wrap when a batch is added near the top of the 32-bit range.
  for (uint64_t first = 1; first <= logs; first += kValidationBatch) {
    const uint64_t last = std::min<uint64_t>(first + kValidationBatch - 1, logs);
    logPaths.clear();
    for (uint64_t i = first; i <= last; ++i)
      logPaths.push_back(CZuPath::Append(componentDir, Utils::makeLogfileName(i)).str());
    // A false result is taken as a stop request, not as a bad log; bad logs are told through why,
    // which is read by the same index as logPaths, with an empty text for a good log.
    if (!m_validator.checkEach(logPaths, quickValidation, ValidationWorkers(),
                               [this] { return m_quitChecker.ShouldQuit(); }, why))
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Service shut down detected, Exiting");
    // Goes through the results in log order, so the collect file lists the logs in that order
    // however the side-by-side checks finished. The first bad log ends the walk.
    for (size_t i = 0; i < logPaths.size(); ++i) {
      if (!why[i].empty()) {
        logsProblem = true;
        return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                       "Log file [%s] is invalid/corrupted with error : [%s]",
                                       logPaths[i].c_str(), why[i].c_str());
      }
      err = WriteLine(collectFile, logPaths[i]);
      if (err.IsError()) return err.Push(FX_HERE);
    }
  }
  // Set only after every log passed, so a failed component never reports counts.
  chunkCount = StreamCountFields::ChunkCount(commitCount);
  fileCount = logs;
  return CZuError::Success();
}

}  // namespace I2
