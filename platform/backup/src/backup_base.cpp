/*
 * Backs up the paths listed in a collect file into archive files and keeps a per-file list of the
 * items taken. Initialize prepares or borrows the archive object and builds the helpers, DoBackup
 * reads the collect file line by line and passes each line to the file backup object, and Close
 * publishes the item list and shuts down an archive the object owns. Initialize must succeed
 * before DoBackup, and Close ends the run. A lent archive object is never closed as a pipeline or
 * deleted here. Errors travel as non-zero integers, and the first one stops the reading.
 */
#include "backup/backup_base.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "appmgr/platform_info.h"
#include "armgr/armgr_client_api.h"
#include "foundation/confined_path.h"
#include "foundation/directory.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "indexutils/safe_names.h"
#include "item_index.h"
#include "media_paths.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_ctrl_client.h"
#include "runtime/logging.h"

namespace {

constexpr int kCatalogDataType = 9;
// What follows the archive file id in the temporary name of an item list.
constexpr char kItemListTempSuffix[] = ".items.tmp";

// Calls line for each line of the file open on fd from offset on; stops at
// the first non-zero result and returns it. -1 when the file cannot be read.
template <class Line>
int ForEachLine(int fd, long offset, Line line) {
  // An offset of zero or less skips the seek, so reading starts wherever the descriptor already
  // stands.
  if (offset > 0 && FXOs::Get().Lseek(fd, offset, SEEK_SET) < 0) return -1;
  // Holds the tail of a line that one read cut off. If a read ends in "/a/b" and the next begins
  // with "c\n", the callback gets "/a/bc" once.
  std::string pending;
  char buffer[16384];
  for (;;) {
    const ssize_t n = FXOs::Get().Read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string text = pending.substr(start, nl - start);
      start = nl + 1;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      // Blank lines, including a lone carriage return, never reach the callback.
      if (text.empty()) continue;
      const int result = line(text);
      if (result != 0) return result;
    }
    // Complete lines are dropped in one go after the buffer has been searched, which leaves just
    // the unfinished tail for the next read.
    pending.erase(0, start);
  }
  // A last line without a newline still counts as a line, and its result becomes the result of the
  // whole read.
  return pending.empty() ? 0 : line(pending);
}

// The backup engine's id of archive's archive file.
ArchiveFileId_t IdOf(const TXArchive& archive) {
  ArchiveFileId_t id;
  id.hubgroupId = archive.Record().hubgroupId;
  id.archiveGroup = archive.Record().groupNumber;
  id.archiveFileId = static_cast<uint32_t>(archive.GetArchiveFileId());
  return id;
}

}  // namespace

StoreResults::StoreResults(std::string dir, uint64_t afileId)
    : dir_(std::move(dir)), afileId_(afileId) {}

// The job form serves openRaw alone: with jobForm_ set, closeFile writes no list and cleanUp
// removes no file. The unnamed parameters are ignored.
StoreResults::StoreResults(uint32_t, long long jobId, bool, void*)
    : dir_(PlatformSite::MachineDir(PlatformSite::ClientName()) + "/JobResults"),
      jobId_(jobId),
      jobForm_(true) {}

StoreResults::~StoreResults() { cleanUp(nullptr); }

// Hands out a path, not an open file. The path stays empty on each failure, so a caller that gets
// 1 has no stale name to use.
int StoreResults::openRaw(int kind, std::string& path) {
  path.clear();
  if (!jobForm_) return 1;
  const std::string folder = dir_ + "/" + std::to_string(jobId_);
  if (CZuDirectory::Create(dir_, true).IsError() || CZuDirectory::Create(folder, false, 0700).IsError())
    return 1;
  struct stat st {};
  // Lstat does not follow a link, so a link in place of the job folder fails the directory test. A
  // folder that existed before with wider rights is refused too: mode 0750 masked with 077 leaves
  // 050, which is not zero.
  if (FXOs::Get().Lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_mode & 077) != 0)
    return 1;
  path = folder + "/results." + std::to_string(kind) + ".raw";
  return 0;
}

std::string StoreResults::TempName(uint64_t afileId) {
  return "." + std::to_string(afileId) + kItemListTempSuffix;
}

// Recognises what TempName produces: a dot, digits, then the suffix. For ".42.items.tmp" the
// length is 13 and the suffix 10, so the id is the 2 characters "42". The length test demands at
// least one character between dot and suffix.
bool StoreResults::IsTempName(const std::string& name) {
  const size_t suffix = sizeof kItemListTempSuffix - 1;
  if (name.size() <= suffix + 1 || name[0] != '.' || !name.ends_with(kItemListTempSuffix))
    return false;
  const std::string id = name.substr(1, name.size() - suffix - 1);
  return id.find_first_not_of("0123456789") == std::string::npos;
}

void StoreResults::AddItem(const std::string& path) { text_ += path + "\n"; }

// Writes the collected list under its temporary name and publishes it under the final one, so a
// half-written list never carries the final name. Returns 0 without writing when already done, in
// the job form, or while the archive file id is still 0. After a failure closed_ stays false, so
// the call can be repeated while text_ is intact.
int StoreResults::closeFile() {
  if (closed_ || jobForm_ || afileId_ == 0) return 0;
  const std::string path = dir_ + "/" + std::to_string(afileId_) + ".items";
  const std::string temp = dir_ + "/" + TempName(afileId_);
  CZuError err = FXFolder::CreateDurably(dir_);
  if (err.IsError()) return 1;
  // O_TRUNC empties a temporary file left by an earlier attempt for the same id, so old text
  // cannot trail the new list.
  const int fd = FXOs::Get().Open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno != 0 ? errno : 1;
  size_t done = 0;
  int result = 0;
  while (done < text_.size()) {
    const ssize_t n = FXOs::Get().Write(fd, text_.data() + done, text_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is turned into EIO, since retrying it could loop forever.
    if (n <= 0) {
      result = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Close can report a write error that had been delayed, so it is checked before publishing. An
  // earlier write error takes precedence.
  if (FXOs::Get().Close(fd) != 0 && result == 0) result = errno;
  if (result == 0) {
    CZuError published = FXFile::PublishFile(temp, path);
    if (published.IsError()) result = FXErrorUtil::GetErrNo(published);
  }
  if (result != 0) {
    FXOs::Get().Unlink(temp.c_str());
    return result;
  }
  closed_ = true;
  return 0;
}

// Discards the collected text, so it has to come after closeFile when the list is wanted. Once the
// list is published the temporary name is left alone.
void StoreResults::cleanUp(void*) {
  if (!closed_ && !jobForm_) FXOs::Get().Unlink((dir_ + "/" + TempName(afileId_)).c_str());
  text_.clear();
}

bool IsDbLogBkpMetadataLine(const std::string& line) {
  // Compares without the prefix's terminating zero. A line shorter than the prefix compares
  // unequal, so it is treated as a path.
  return line.compare(0, sizeof kDbLogBkpMetadataPrefix - 1, kDbLogBkpMetadataPrefix) == 0;
}

int ClBackupFile::initialize(int, bool, int, int) { return archive_ != nullptr ? 0 : 22; }

// Asks both quit sources before touching the archive and returns 1 if either wants to stop. The
// item is listed and counted after the archive has accepted it, so a failed or vanished item
// appears in neither the list nor the total.
int ClBackupFile::Backup(const std::string& path) {
  if (jobControl_ != nullptr && jobControl_->checkQuitFlag()) return 1;
  if (quitChecker_.ShouldQuit()) return 1;
  const int added = sweep_ ? archive_->AddSweptItem(sweepRoot_, path) : archive_->AddItem(path);
  if (added != 0) return added;
  if (results_ != nullptr) results_->AddItem(path);
  if (returnData_ != nullptr) returnData_->Count();
  return 0;
}

// Honours the same quit checks as Backup, but the entry is neither added to the item list nor
// counted as an item.
int ClBackupFile::BackupMetadata(const std::string& text) {
  if (jobControl_ != nullptr && jobControl_->checkQuitFlag()) return 1;
  if (quitChecker_.ShouldQuit()) return 1;
  return archive_->AddMetadataEntry(text);
}

void EvReturnData::end(int code) {
  I2::Utils::DbgLogger logger;
  LM_LOG_JOB(logger, 1, jobId_, "Backup ended [%d]: %llu items", code,
             static_cast<unsigned long long>(items_));
}

// Covers a run that ended without Close. Close has already nulled what it freed, so nothing is
// deleted twice. Without Close the item list is dropped unpublished, and a lent archive stays with
// its lender.
ClBackupBase::~ClBackupBase() {
  CloseInput();
  if (archive_ != nullptr && archive_ != externalArchive_) delete archive_;
  delete results_;
  delete returnData_;
  delete ownFileBackup_;
}

int ClBackupBase::OnUpdatePerfCounter(void*) { return 0; }

int ClBackupBase::Initialize(initArgs_t* args, initRet_t* ret) {
  return Initialize(args, ret, false);
}

int ClBackupBase::Initialize(initArgs_t* args, initRet_t* ret, bool) {
  I2::Utils::DbgLogger logger;
  if (args == nullptr || ret == nullptr) return 22;
  unsigned long serverTime = 0;
  const int timeResult = ArMgrClientAPI::getHubvaneTime(serverTime);
  if (timeResult != 0) return timeResult;
  ret->backupRefTime = static_cast<long>(serverTime);
  // Failing to record the reference time is logged but does not stop the backup.
  if (bkpJobClient_ != nullptr && !bkpJobClient_->recordBackupReference(ret->backupRefTime))
    LM_LOG_JOB(logger, -1, backupArgs_.jobId, "Failed to record the backup reference time");
  if ((args->flags & initArgs_t::kIndexCheckPoint) != 0) indexCheckPoint_ = true;
  if (args->restartOffset != 0) collectFileOffset_ = static_cast<long>(args->restartOffset);

  // These values are kept in members because StartArchiveFile needs them again for each further
  // archive file, long after args may be gone.
  fileDataType_ = static_cast<int32_t>(args->dataType);
  fileAppType_ = static_cast<int32_t>(args->appType);
  fileInstallationId_ = args->installationId;
  fileFlags_ = static_cast<uint64_t>(args->flags);
  TXPlatformInfo registry;
  unsigned long perFile = 0;
  // A setting that cannot be read becomes 0, which DoBackup takes as no limit on items per archive
  // file.
  itemsPerArchiveFile_ =
      registry.getNumber("Backup", "ItemsPerArchiveFile", &perFile) != 0 ? perFile : 0;
  if (appTypeId_ != 0) fileAppType_ = static_cast<int32_t>(appTypeId_);
  if (externalArchive_ != nullptr) {
    archive_ = externalArchive_;
  } else {
    if (archiveFileName_.empty()) {
      LM_LOG_JOB(logger, -1, backupArgs_.jobId, "No archive file name to back up into");
      return 22;
    }
    // The unique_ptr frees the archive if StartArchiveFile fails. archive_ then stays null, and
    // DoBackup refuses to run with 22.
    auto archive = std::make_unique<TXArchive>(jobCtrlClient_, false, args->clientName);
    if (itemCallback_ != nullptr) itemCallback_->pipelineSetupCallback(archive->ClientName());
    const int started = StartArchiveFile(*archive);
    if (started != 0) return started;
    archive_ = archive.release();
  }
  // The client name becomes part of a folder path, so a name that fails this check gets no item
  // list. Later users of results_ test it for null, and the backup goes on without the list.
  if (I2::Utils::IsSafePathName(archive_->ClientName())) {
    // A lent pipeline's file of this job is started by DoBackup, which names
    // the list after it; until then the list is of no file (the id the
    // pipeline shows is the previous job's).
    const bool fileOfThisJob = archive_ != externalArchive_ || archive_->State() == "open";
    results_ = new StoreResults(PlatformSite::MachineDir(archive_->ClientName()) + "/JobResults",
                                fileOfThisJob ? archive_->GetArchiveFileId() : 0);
  }
  returnData_ = new EvReturnData(backupArgs_.jobId);
  ownFileBackup_ = new ClBackupFile(archive_, jobCtrlClient_, returnData_, results_);
  ownFileBackup_->SetAppTypeID(static_cast<int>(args->appType));
  ownFileBackup_->setIndexCheckPoint(indexCheckPoint_);
  fileBackup_ = ownFileBackup_;
  ret->archive = archive_;
  ret->jobControl = jobCtrlClient_;
  LM_LOG_JOB(logger, 1, backupArgs_.jobId, "Initialised backup into archive file %llu for [%s]",
             static_cast<unsigned long long>(archive_->GetArchiveFileId()),
             args->hostName != nullptr ? args->hostName : "");
  return 0;
}

// Sets up the archive object and allocates a new archive file id. It runs for the first file and
// again for each continuation file, so whatever it uses must come from members. The settings are
// made before the allocation, and the create callback comes after it because IdOf reads the
// allocated id.
int ClBackupBase::StartArchiveFile(TXArchive& archive) {
  I2::Utils::DbgLogger logger;
  // The job's own value wins, then the one saved by Initialize, then 2. With 0 in backupArgs_ and
  // 5 saved the result is 5; with 0 in both it is 2.
  unsigned int installation = static_cast<unsigned int>(
      backupArgs_.hubGroupId != 0 ? backupArgs_.hubGroupId : fileInstallationId_);
  if (installation == 0) installation = 2;
  archive.SetDataType(fileDataType_);
  archive.SetAppID(static_cast<unsigned long>(backupArgs_.appId));
  archive.SetJobID(backupArgs_.jobId);
  archive.SetBackupLevel(static_cast<int>(backupArgs_.backupType));
  archive.SetAppType(fileAppType_);
  GetArchGroupRet_t group;
  ArMgrClientAPI api;
  const int found = api.getArchGroup(static_cast<unsigned long>(backupArgs_.appId), installation,
                                     fileDataType_, group);
  if (found != 0) {
    LM_LOG_JOB(logger, -1, backupArgs_.jobId, "No archive group: %s", group.errorText.c_str());
    return found;
  }
  archive.SetArchiveGroupNumberAndHubgroupId(group.archGroupNumber, installation);
  archive.SetCopyId(static_cast<unsigned int>(group.copyId));
  archive.SetArchiveFileName(archiveFileName_.c_str());
  archive.SetFlags(fileFlags_);
  archive.SetCreateTime(useCTime_ ? cTime_ : 0);
  ArchFileOffsets offsets;
  const int allocated = archive.AllocateArchiveFileId(0, offsets);
  if (allocated != 0 || itemCallback_ == nullptr) return allocated;
  itemCallback_->archFileCreateCallback(IdOf(archive));
  return 0;
}

// Backs up one collect file. On success the last archive file is left open: Close finishes an
// owned one, and a lent one is left to its owner. Failures while reading or backing up lines are
// logged with their code and returned as 1.
int ClBackupBase::DoBackup(const char* collectFile, bool) {
  I2::Utils::DbgLogger logger;
  if (archive_ == nullptr || fileBackup_ == nullptr || collectFile == nullptr) return 22;
  if (archive_ == externalArchive_ && archive_->State() != "open") {
    if (archiveFileName_.empty()) {
      LM_LOG_JOB(logger, -1, backupArgs_.jobId, "No archive file name to back up into");
      return 22;
    }
    const int started = StartArchiveFile(*archive_);
    if (started != 0) return started;
    // Until now the list of a lent archive had id 0, with which closeFile would write nothing.
    if (results_ != nullptr) results_->SetArchiveFileId(archive_->GetArchiveFileId());
    LM_LOG_JOB(logger, 1, backupArgs_.jobId, "Started archive file %llu on the lent archive object",
               static_cast<unsigned long long>(archive_->GetArchiveFileId()));
  }
  CloseInput();
  std::string sweepRoot = collectFile;
  // Cuts the path at its last slash: "/data/log/list" gives "/data/log", while "list" and "/list"
  // both give an empty root.
  sweepRoot.erase(sweepRoot.find_last_of('/') == std::string::npos ? 0 : sweepRoot.find_last_of('/'));
  // A sweep path's collect file is read as its items are: every folder from
  // "/" reached without a link, so that a sweep path swapped for a link
  // leads the read nowhere outside.
  CZuError opened;
  if (fileBackup_->IsDBLogBackupSweep()) {
    FXConfinedPath::Fd confined;
    opened = backupmedia::OpenSweptItem(sweepRoot, collectFile, confined);
    // Release hands the descriptor over to collectFd_, so CloseInput has to close it rather than
    // the local holder.
    collectFd_ = confined.Release();
  } else {
    collectFd_ = FXOs::Get().Open(collectFile, O_RDONLY | O_CLOEXEC, 0);
    if (collectFd_ < 0) opened = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open it");
  }
  if (collectFd_ < 0) {
    LM_LOG_JOB(logger, -1, backupArgs_.jobId, "Failed to open collect file [%s], errno %d: %s",
               collectFile, FXErrorUtil::GetErrNo(opened),
               opened.AsString(kErrorFormatMessages).c_str());
    CloseAfileArgs_t failed;
    failed.status = 1;
    archive_->closeAfile(&failed, nullptr);
    return 1;
  }
  fileBackup_->SetSweepRoot(sweepRoot);
  // The index of what is backed up, with the database-log context.
  std::unique_ptr<backupmedia::ItemIndexWriter> index;
  if (fileBackup_->IsIndexV2Enabled() && dbLogBackupContext_ != nullptr) {
    CZuError err = backupmedia::ItemIndexWriter::Start(
        backupArgs_.jobId, archive_->Record().hubgroupId,
        static_cast<uint64_t>(archive_->Record().appType), archive_->ClientName(),
        dbLogBackupContext_->text, archive_->GetArchiveFileId(), index);
    if (err.IsError()) {
      LM_LOG_JOB(logger, -1, backupArgs_.jobId, "Failed to start the item index: %s",
                 err.AsString().c_str());
      CloseInput();
      CloseAfileArgs_t failed;
      failed.status = 1;
      archive_->closeAfile(&failed, nullptr);
      return 1;
    }
  }
  // Closes the full archive file (its index with it) and starts the next.
  auto nextArchiveFile = [&]() -> int {
    // The index belongs to the archive file being closed, so it is finished first. A failure here
    // stops the backup before another file is started.
    if (index != nullptr && index->Finish().IsError()) return 1;
    index.reset();
    if (archive_->CloseArchiveFile() != 0) return 1;
    archive_->AllowNextArchiveFile();
    const int started = StartArchiveFile(*archive_);
    if (started != 0) return started;
    if (fileBackup_->IsIndexV2Enabled() && dbLogBackupContext_ != nullptr &&
        backupmedia::ItemIndexWriter::Start(
            backupArgs_.jobId, archive_->Record().hubgroupId,
            static_cast<uint64_t>(archive_->Record().appType), archive_->ClientName(),
            dbLogBackupContext_->text, archive_->GetArchiveFileId(), index)
            .IsError())
      return 1;
    LM_LOG_JOB(logger, 1, backupArgs_.jobId, "Continued in archive file %llu",
               static_cast<unsigned long long>(archive_->GetArchiveFileId()));
    return 0;
  };
  int result = ForEachLine(collectFd_, collectFileOffset_, [&](const std::string& path) {
    // Tested before a line is added, so a full file is closed only when another line follows. With
    // a limit of 3, a count of 3 at the fourth line starts a new file; a collect file ending at
    // the third line starts none.
    if (itemsPerArchiveFile_ != 0 && archive_->ItemCount() >= itemsPerArchiveFile_) {
      const int next = nextArchiveFile();
      if (next != 0) return next;
    }
    // A metadata line goes into the archive file as it is: no file is read
    // and the item callback does not hear of it. It is indexed too (under
    // its index form, as every path is: the index's XML cannot carry its
    // separator), so that an archive file holding only metadata is in the
    // job's logs.
    const bool metadata = IsDbLogBkpMetadataLine(path);
    const int backed = metadata ? fileBackup_->BackupMetadata(path) : fileBackup_->Backup(path);
    if (!metadata && backed == TXArchive::kSweptItemGone) {
      // Nothing of it can be lost: there is nothing to back up.
      LM_LOG_JOB(logger, 1, backupArgs_.jobId, "[%s] is gone since the scan; left out",
                 path.c_str());
      return 0;
    }
    if (backed != 0) return backed;
    // The Last values describe the most recent addition, so they must be read before the next line
    // is backed up. A refusal by the callback is logged and does not fail the backup.
    if (!metadata && itemCallback_ != nullptr &&
        !itemCallback_->itemBackedUpCallback(path, archive_->LastItemOffset(),
                                              archive_->LastSweptItemIdentity(),
                                              archive_->LastItemCrc()))
      LM_LOG_JOB(logger, -1, backupArgs_.jobId, "Item callback refused [%s]; going on", path.c_str());
    if (index != nullptr) {
      CZuError err = index->Add(path, archive_->LastItemSize(), archive_->LastItemOffset(),
                                !metadata);
      if (err.IsError()) {
        LM_LOG_JOB(logger, -1, backupArgs_.jobId, "Failed to index [%s]: %s", path.c_str(),
                   err.AsString().c_str());
        return 1;
      }
    }
    return 0;
  });
  // After a failure the index is left unfinished. A failure to finish it fails the whole backup,
  // even though the items are already in the archive.
  if (result == 0 && index != nullptr && index->Finish().IsError()) result = 1;
  if (result == 0 && itemCallback_ != nullptr && archive_->KeepsNothing())
    itemCallback_->archFileNotKeptCallback(IdOf(*archive_));
  CloseInput();
  if (result != 0) {
    LM_LOG_JOB(logger, -1, backupArgs_.jobId, "Backup of collect file [%s] failed [%d]",
               collectFile, result);
    // Close passes this state on when it closes an owned pipeline.
    backupState_ = 0;
    // A failure while moving to the next file can leave no archive file open, and then there is
    // nothing to close as failed.
    if (archive_->State() == "open") {
      CloseAfileArgs_t failed;
      failed.status = 1;
      archive_->closeAfile(&failed, nullptr);
    }
    return 1;
  }
  return 0;
}

// Publishes the list, logs the total and closes an owned archive. A failed step is remembered in
// the result, but the remaining steps still run. A second call finds the members null and returns
// 0.
int ClBackupBase::Close(int exitCode) {
  CloseInput();
  int result = 0;
  if (results_ != nullptr) {
    if (results_->closeFile() != 0) result = 1;
    results_->cleanUp(nullptr);
    delete results_;
    results_ = nullptr;
  }
  if (returnData_ != nullptr) {
    returnData_->end(exitCode);
    delete returnData_;
    returnData_ = nullptr;
  }
  // Makes a later DoBackup return 22, since the helper behind this pointer still refers to the
  // deleted results and counters. The helper itself is freed by the destructor.
  fileBackup_ = nullptr;
  if (archive_ != nullptr && archive_ != externalArchive_) {
    // With a non-zero exit code the archive file is not closed as complete, yet the pipeline is
    // still closed and the object deleted.
    if (exitCode == 0 && archive_->CloseArchiveFile() != 0) {
      result = 1;
      backupState_ = 0;
    }
    ClosePipelineArgs_t args;
    args.messageCode = 4;
    args.backupState = backupState_;
    archive_->closePipeline(&args, nullptr);
    delete archive_;
    archive_ = nullptr;
  }
  return result;
}

void ClBackupBase::exitHere(int exitCode) {
  const int closed = Close(convertExitCode(exitCode));
  // A failed Close overrides the caller's code. With exitCode 0 and Close returning 1, the code is
  // 1 and the job is reported with 2 instead of 1.
  const int code = closed != 0 ? closed : exitCode;
  if (bkpJobClient_ == nullptr || jobCtrlClient_ == nullptr) return;
  // The silent setting suppresses just this report; the job control client is still told that the
  // work has ended.
  if (!backupArgs_.silent) bkpJobClient_->complete(code == 0 ? 1 : 2, 1, 0, 0);
  jobCtrlClient_->finishedWorkWithoutExit(120000);
}

void ClBackupBase::print_plfs_bkusage() {
  I2::Utils::DbgLogger logger;
  LM_LOG(logger, 0, "usage: -j JOBID -t BACKUPTYPE -a INSTALLATION:APPID -jt TOKEN -r REFTIME");
}

int ClBackupBase::parse_plfs_bkargs(int, char**) {
  print_plfs_bkusage();
  return -1;
}

const char* ClBackupBase::subclientDir() { return ""; }
bool ClBackupBase::errorsTolerated() { return false; }
bool ClBackupBase::skipLockTest() { return false; }
void ClBackupBase::SetATimeCheck() { aTimeCheck_ = true; }
bool ClBackupBase::doCreateIndex() { return false; }

void ClBackupBase::logBackupArgs() {
  I2::Utils::DbgLogger logger;
  LM_LOG_JOB(logger, 0, backupArgs_.jobId,
             "backup args: backupType=%u hubGroupId=%d appId=%d refTime=%ld silent=%d aFileType=%u",
             backupArgs_.backupType, backupArgs_.hubGroupId, backupArgs_.appId,
             backupArgs_.backupRefTime, backupArgs_.silent ? 1 : 0, backupArgs_.aFileType);
}

void ClBackupBase::CloseInput() {
  if (collectFd_ >= 0) FXOs::Get().Close(collectFd_);
  // Resetting to -1 makes repeated calls harmless. Otherwise a second close could hit an unrelated
  // file that had been given the same descriptor number.
  collectFd_ = -1;
}
