/*
 * Writes the archive files of a backup: the data of the items goes into a media file under a
 * temporary name while their index grows in memory, and closeAfile publishes the file and then
 * gives the index to the site store. state_ runs from "none" to "open" and on to "closed" or
 * "failed"; the adding calls need "open", and a read or write that fails ends the whole archive
 * file through Fail. A data pipeline, set up before the first allocation, lets one object write
 * archive files in turn while it holds a stream reservation. CreateClosed records archive files
 * without media, and FailAbandonedArchiveFiles clears up after writers that are gone.
 */
#include "backup/archive.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "appmgr/testing_hold.h"
#include "backup/stream_allocator.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "jobclient/job_token.h"
#include "media_format.h"
#include "media_paths.h"
#include "runtime/logging.h"
#include "runtime/md_process.h"
#include "sitestore/site_store.h"

namespace {

// Archive files created closed: their archive group's installation and
// the data types of the two forms.
constexpr uint32_t kCreateInstallationId = 2;
constexpr int32_t kPlainDataType = 2;
// Only recorded with the archive file: CreateClosed looks the archive group up with kPlainDataType
// for both forms.
constexpr int32_t kSnapshotDataType = 6;

// An error without an error number becomes 1, so that a failure is not returned as 0, which
// callers take for success.
int CodeOf(const CZuError& err) {
  const int code = FXErrorUtil::GetErrNo(err);
  return code != 0 ? code : 1;
}

// Logs and hands back the code, so that a refusal can be written as one return. Alone it leaves
// the object as it is; wrapped in Fail it also ends the open archive file.
int Logged(const CZuError& err, long long jobId, const char* what) {
  I2::Utils::DbgLogger logger;
  LM_LOG_JOB(logger, -1, jobId, "Archive: %s: %s", what, err.AsString(kErrorFormatMessages).c_str());
  return CodeOf(err);
}

}  // namespace

// A null or empty clientName stands for this machine's own name.
TXArchive::TXArchive(TXJobCtrlClient* jobControl, bool flag, const char* clientName)
    : jobControl_(jobControl),
      flag_(flag),
      clientName_(clientName != nullptr && *clientName != '\0' ? clientName
                                                               : PlatformSite::ClientName()) {}

// closePipeline fails an archive file still open before it ends the stream's hold, hence the early
// return. Without a pipeline to close, an open archive file is failed here, so that neither its
// temporary nor its open record outlives the object.
TXArchive::~TXArchive() {
  if (pipeline_ && !pipelineClosed_) {
    (void)closePipeline(nullptr, nullptr);
    return;
  }
  if (state_ == "open") Fail(0);
}

// Starts an archive file: a record in the site store first, then the media file named after the id
// of that record. A second call is refused with 22 unless a pipeline or allowNext_ permits a next
// file and the one before it is closed or failed.
int TXArchive::AllocateArchiveFileId(int, ArchFileOffsets& offsets) {
  const bool nextOfPipeline = (pipeline_ || allowNext_) && !pipelineClosed_ && state_ != "open";
  if (state_ != "none" && !nextOfPipeline)
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "allocated already"), record_.jobId,
                  "refused");
  // Reached when the pipeline was closed before an archive file was allocated: state_ is still
  // "none", which the check above lets through.
  if (pipelineClosed_)
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "the data pipeline is closed"),
                  record_.jobId, "refused");
  // Only what belongs to one archive file is reset. The job id and the restart context stay in
  // record_ and go into the next file's record too.
  offsets = ArchFileOffsets();
  record_.afileId = 0;
  record_.itemCount = 0;
  record_.bytes = 0;
  items_.clear();
  bytes_ = 0;
  sweptItemGone_ = false;
  std::shared_ptr<SiteStore> store;
  CZuError err = backupmedia::CacheRoot(cacheRoot_);
  if (!err.IsError()) err = backupmedia::MediaDir(mediaDir_);
  if (!err.IsError()) err = SiteStore::Shared(store);
  record_.client = clientName_;
  // FailAbandonedArchiveFiles tells by this process id whether the writer of an open record still
  // lives.
  record_.writerPid = static_cast<int64_t>(::getpid());
  if (!err.IsError()) err = store->CreateArchiveFile(record_);
  // state_ is not changed yet, so Fail is not used and a later call passes the checks above again.
  if (err.IsError()) return Logged(err, record_.jobId, "failed to allocate an archive file");
  // Set before the media file is created: if that fails, Fail marks the store's record failed only
  // because state_ is "open".
  state_ = "open";
  err = backupmedia::MediaWriter::Create(backupmedia::ArchiveTempPath(mediaDir_, record_.afileId),
                                         writer_);
  if (err.IsError()) return Fail(Logged(err, record_.jobId, "failed to start the media file"));
  return 0;
}

// The index keeps the path relative to the cache root; AddFile fills in size, CRC-32 and offset.
// The item joins items_ only after its data is written, so the index names nothing the media file
// lacks. A path outside the cache fails the whole archive file, not just this item.
int TXArchive::AddItem(const std::string& path) {
  if (state_ != "open")
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "no open archive file for [%s]",
                                          path.c_str()),
                  record_.jobId, "refused");
  SiteArchiveItem item;
  if (!backupmedia::RelativeTo(cacheRoot_, path, item.path)) {
    return Fail(Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not in the index cache",
                                               path.c_str()),
                       record_.jobId, "item refused"));
  }
  // A link on the way would reach a file outside the cache: the item is
  // checked and read on one descriptor opened without one.
  FXConfinedPath::Fd in;
  CZuError err = backupmedia::OpenCacheItem(cacheRoot_, path, in);
  if (err.IsError()) return Fail(Logged(err, record_.jobId, "item refused"));
  err = writer_->AddFile(in.Get(), path, item.path, item.size, item.crc32, item.dataOffset);
  if (err.IsError()) return Fail(Logged(err, record_.jobId, "failed to back an item up"));
  // Clears what an earlier AddSweptItem left, so that its identity is not taken for this item's.
  lastSweptIdentity_ = BackedUpFileIdentity();
  bytes_ += item.size;
  items_.push_back(std::move(item));
  return 0;
}

// Before an allocation the value only waits in record_ and reaches the store with
// CreateArchiveFile; afterwards the stored record is changed at once. A failure is returned but
// leaves the archive file open.
int TXArchive::SetRestartContext(unsigned int context) {
  record_.restartContext = context;
  if (record_.afileId == 0) return 0;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->SetArchiveFileRestartContext(record_.afileId, context);
  return err.IsError() ? Logged(err, record_.jobId, "failed to record the restart context") : 0;
}

// Backs up a file from outside the cache under its full path. lastSweptIdentity_ describes this
// file only after a return of 0; the other returns leave it as it was.
int TXArchive::AddSweptItem(const std::string& sweepRoot, const std::string& path) {
  if (state_ != "open")
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "no open archive file for [%s]",
                                          path.c_str()),
                  record_.jobId, "refused");
  FXConfinedPath::Fd in;
  bool gone = false;
  CZuError err = backupmedia::OpenSweptItem(sweepRoot, path, in, &gone);
  // A file that vanished since it was found is no failure: the archive file stays open for further
  // items, and sweptItemGone_ stays set until the next allocation.
  if (err.IsError() && gone) {
    sweptItemGone_ = true;
    return kSweptItemGone;
  }
  if (err.IsError()) return Fail(Logged(err, record_.jobId, "item refused"));
  SiteArchiveItem item;
  item.path = path;
  item.swept = true;
  struct stat read {};
  // AddFile gets the path without its first character, "/data/a" as "data/a", while the index
  // keeps "/data/a". The read structure is filled by the same call, so the identity below belongs
  // to the file whose data was read.
  err = writer_->AddFile(in.Get(), path, path.substr(1), item.size, item.crc32, item.dataOffset,
                         &read);
  if (err.IsError()) return Fail(Logged(err, record_.jobId, "failed to back an item up"));
  lastSweptIdentity_.device = static_cast<uint64_t>(read.st_dev);
  lastSweptIdentity_.inode = static_cast<uint64_t>(read.st_ino);
  lastSweptIdentity_.size = item.size;
  lastSweptIdentity_.mtimeSec = static_cast<int64_t>(read.st_mtim.tv_sec);
  lastSweptIdentity_.mtimeNsec = static_cast<int64_t>(read.st_mtim.tv_nsec);
  lastSweptIdentity_.ctimeSec = static_cast<int64_t>(read.st_ctim.tv_sec);
  lastSweptIdentity_.ctimeNsec = static_cast<int64_t>(read.st_ctim.tv_nsec);
  bytes_ += item.size;
  items_.push_back(std::move(item));
  return 0;
}

// The text serves as both the index path and the stored content, so the size is its length: "abc"
// gives 3.
int TXArchive::AddMetadataEntry(const std::string& text) {
  if (state_ != "open")
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "no open archive file for a metadata entry"),
                  record_.jobId, "refused");
  SiteArchiveItem item;
  item.path = text;
  item.swept = true;
  item.size = text.size();
  CZuError err = writer_->AddText(text, text, item.crc32, item.dataOffset);
  if (err.IsError()) return Fail(Logged(err, record_.jobId, "failed to keep a metadata entry"));
  bytes_ += item.size;
  items_.push_back(std::move(item));
  return 0;
}

// Copies the entries of an earlier closed archive file into the open one, leaving out those below
// skipUnder. The walk follows the earlier media file and checks each entry against that file's
// index. An earlier file that is unknown, not closed or damaged fails the new archive file; the
// earlier one is only read.
int TXArchive::AddItemsOf(uint64_t previousId, const std::string& skipUnder) {
  if (state_ != "open")
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "no open archive file to copy into"),
                  record_.jobId, "refused");
  std::shared_ptr<SiteStore> store;
  bool found = false;
  SiteArchiveFile previous;
  std::vector<SiteArchiveItem> listed;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->GetArchiveFile(previousId, found, previous);
  if (!err.IsError() && (!found || previous.state != "closed"))
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 2, "Archive file [%llu] is not a closed one",
                                  static_cast<unsigned long long>(previousId));
  if (!err.IsError()) err = store->ListArchiveItems(previousId, listed);
  std::map<std::string, SiteArchiveItem> index;
  for (SiteArchiveItem& item : listed) index.emplace(item.path, item);
  std::unique_ptr<backupmedia::MediaReader> reader;
  if (!err.IsError())
    err = backupmedia::MediaReader::Open(backupmedia::ArchiveFilePath(mediaDir_, previousId), reader);
  // The added slash keeps the match to whole folder names: skipUnder "a/b" leaves out "a/b/c" but
  // copies "a/bc". An empty skipUnder leaves nothing out.
  const std::string skipPrefix = skipUnder.empty() ? std::string() : skipUnder + "/";
  while (!err.IsError()) {
    std::string name;
    uint64_t size = 0;
    bool regular = false;
    bool end = false;
    err = reader->Next(name, size, regular, end);
    if (err.IsError() || end) break;
    const auto listedItem = index.find(name);
    // Tested before the skip, so an entry that would be left out must match the index as well.
    if (!regular || listedItem == index.end() || listedItem->second.size != size) {
      err = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Entry [%s] of archive file [%llu] is not in its index",
                                    name.c_str(), static_cast<unsigned long long>(previousId));
      break;
    }
    if (!skipPrefix.empty() && name.compare(0, skipPrefix.size(), skipPrefix) == 0) continue;
    SiteArchiveItem item = listedItem->second;
    uint32_t crc = 0;
    err = writer_->CopyEntry(*reader, item.path, item.size, crc);
    // The checksum is known only once the entry has been copied. A damaged copy is then already in
    // the new media file, which Fail removes as a whole.
    if (!err.IsError() && crc != item.crc32)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Entry [%s] of archive file [%llu] is damaged",
                                    name.c_str(), static_cast<unsigned long long>(previousId));
    if (err.IsError()) break;
    bytes_ += item.size;
    items_.push_back(std::move(item));
  }
  if (err.IsError()) return Fail(Logged(err, record_.jobId, "failed to copy an earlier archive file"));
  return 0;
}

namespace {

// A test's hold of every close ([Testing] HoldArchiveFileClose). The first
// wait says so, so that a test knows the archive file's items are all in.
void WaitWhileClosesAreHeld(long long jobId, uint64_t afileId) {
  WaitWhileTestingHolds("HoldArchiveFileClose", [&] {
    I2::Utils::DbgLogger logger;
    LM_LOG_JOB(logger, 0, jobId, "Archive: the close of archive file %llu waits: closes are held",
               static_cast<unsigned long long>(afileId));
  });
}

}  // namespace

// The order is finish, publish, record. Null args mean a normal close; a status other than 0 means
// the caller gives the archive file up, and that status is returned.
int TXArchive::closeAfile(const CloseAfileArgs_t* args, void*) {
  if (state_ != "open")
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "no open archive file"), record_.jobId,
                  "close refused");
  if (args != nullptr && args->status != 0) return Fail(args->status);
  if (KeepsNothing()) {
    I2::Utils::DbgLogger logger;
    LM_LOG_JOB(logger, 1, record_.jobId,
               "Archive: archive file %llu holds no item (each was gone); not kept",
               static_cast<unsigned long long>(record_.afileId));
    (void)Fail(0);
    return 0;
  }
  // Waits with the items all in but nothing published: the record is still open and the media file
  // still has its temporary name.
  WaitWhileClosesAreHeld(record_.jobId, record_.afileId);
  const std::string finalPath = backupmedia::ArchiveFilePath(mediaDir_, record_.afileId);
  const std::string tempPath = backupmedia::ArchiveTempPath(mediaDir_, record_.afileId);
  CZuError err = writer_->Finish();
  // Published durably before the archive manager hears "closed": a power
  // loss must not leave a closed record naming no file or a short one.
  if (!err.IsError()) err = FXFile::PublishFile(tempPath, finalPath);
  std::shared_ptr<SiteStore> store;
  if (!err.IsError()) err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->EndArchiveFile(record_.afileId, true, items_, bytes_);
  if (err.IsError()) {
    // The file may be published already when a later step fails, and Fail only removes the
    // temporary name. If it was not published, there is nothing to unlink and the result does not
    // matter.
    FXOs::Get().Unlink(finalPath.c_str());
    return Fail(Logged(err, record_.jobId, "failed to close the archive file"));
  }
  writer_.reset();
  state_ = "closed";
  record_.state = state_;
  record_.itemCount = items_.size();
  record_.bytes = bytes_;
  return 0;
}

// With a pipeline, having nothing open is a success. A "failed" state still goes on to closeAfile
// and is refused with 22, so an earlier failure is not hidden; without a pipeline "none" is
// refused too.
int TXArchive::CloseArchiveFile() {
  if (pipeline_ && (state_ == "none" || state_ == "closed")) return 0;
  CloseAfileArgs_t args;
  return closeAfile(&args, nullptr);
}

// An archive file still open is failed, not closed, so closeAfile has to come first. A repeated
// call returns 0 without touching the reservation.
int TXArchive::closePipeline(const ClosePipelineArgs_t*, void*) {
  if (state_ == "open") Fail(0);
  if (!pipeline_ || pipelineClosed_) return 0;
  // Set before the store is asked, so that the destructor does not end the hold a second time even
  // when the step below fails; that failure is only logged.
  pipelineClosed_ = true;
  // The pipeline no longer holds its stream: the last of the pipelines on
  // it releases it when its release was asked meanwhile.
  std::shared_ptr<SiteStore> store;
  bool released = false;
  CZuError err = SiteStore::Shared(store);
  // Ends the hold under the same holder that setupPipeline gave to TakeStreamReservation.
  if (!err.IsError()) err = store->EndStreamReservationTake(resourceConsumerId_, ThisStreamHolder(), released);
  if (err.IsError()) {
    (void)Logged(err, record_.jobId, "failed to end the pipeline's hold of its stream");
  } else if (released) {
    I2::Utils::DbgLogger logger;
    LM_LOG_JOB(logger, 1, record_.jobId,
               "Archive: stream reservation %u released as its last pipeline ended",
               resourceConsumerId_);
  }
  return 0;
}

// Ties the object to a running job and one of its stream reservations. It has to come before
// AllocateArchiveFileId, since it needs state_ "none", and works once per object.
int TXArchive::setupPipeline(SetupPipelineArgs_t* args, const char*, SetupPipelineRet_t* ret) {
  if (args == nullptr)
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "no set-up arguments"), 0,
                  "pipeline refused");
  const long long jobId = static_cast<long long>(args->jobId);
  if (pipeline_ || state_ != "none")
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "the object is in use already"), jobId,
                  "pipeline refused");
  std::shared_ptr<SiteStore> store;
  bool found = false;
  SiteManagedJob job;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->GetManagedJob(args->jobId, found, job);
  if (err.IsError()) return Logged(err, jobId, "pipeline set-up failed");
  // An unknown job, an ended one and a wrong token get the same answer, 22, with one message for
  // the three.
  if (!found || job.finished || !JobTokenMatches(args->jobToken, job.tokenDigest))
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                          "unknown job, job ended or wrong token for job %llu",
                                          static_cast<unsigned long long>(args->jobId)),
                  jobId, "pipeline refused");
  // A reservation is named only when skipResetStream_ is set and clientToken_ is positive: 7 then
  // asks for reservation 7, while -1, or 7 without the flag, gives 0. The one really taken comes
  // back in taken.
  const uint32_t named =
      skipResetStream_ && clientToken_ > 0 ? static_cast<uint32_t>(clientToken_) : 0;
  uint32_t taken = 0;
  err = store->TakeStreamReservation(static_cast<uint32_t>(args->jobId), named,
                                     ThisStreamHolder(), found, taken);
  if (err.IsError()) return Logged(err, jobId, "pipeline set-up failed");
  if (!found)
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                          "job %llu holds no live stream reservation %u",
                                          static_cast<unsigned long long>(args->jobId), named),
                  jobId, "pipeline refused");
  // Set only once the reservation is taken: a refused set-up leaves the object unused, free to try
  // again, and closePipeline has no hold to end.
  pipeline_ = true;
  pipelineArgs_ = *args;
  resourceConsumerId_ = taken;
  record_.jobId = jobId;
  if (ret != nullptr) ret->resourceConsumerId = taken;
  I2::Utils::DbgLogger logger;
  LM_LOG_JOB(logger, 1, jobId, "Archive: data pipeline set up on stream reservation %u", taken);
  return 0;
}

// Works in two passes: first the client's open records in the store, then the temporaries in the
// media folder. The first failure ends the call; records not yet marked are still open and are met
// by the next call.
CZuError FailAbandonedArchiveFiles(const std::string& client) {
  I2::Utils::DbgLogger logger;
  std::shared_ptr<SiteStore> store;
  std::string mediaDir;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = backupmedia::MediaDir(mediaDir);
  std::vector<SiteArchiveFile> open;
  if (!err.IsError()) err = store->ListOpenArchiveFiles(client, open);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const SiteArchiveFile& file : open) {
    // A record without a writer's process id cannot be judged and is left open, as is one whose
    // writer still runs.
    if (file.writerPid <= 0 || MDProcess(file.writerPid).isAlive()) continue;
    // A writer killed between the publication of its media file and the
    // record of its close left the file under its final name: it goes
    // before the record says failed, so a kill between the two is met again.
    const std::string published = backupmedia::ArchiveFilePath(mediaDir, file.afileId);
    if (FXOs::Get().Unlink(published.c_str()) == 0)
      LM_LOG(logger, 0, "Archive: removed [%s], published by a writer gone before its close",
             published.c_str());
    else if (errno != ENOENT)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", published.c_str());
    err = store->EndArchiveFile(file.afileId, false, {}, 0);
    // Error 17 (EEXIST) does not stop the pass; another error does.
    if (err.IsError() && FXErrorUtil::GetErrNo(err) != 17) return err.Push(FX_HERE);
    LM_LOG(logger, 0, "Archive: archive file %llu of a writer gone (process %lld) marked failed",
           static_cast<unsigned long long>(file.afileId), static_cast<long long>(file.writerPid));
  }
  DIR* dir = FXOs::Get().OpenDir(mediaDir.c_str());
  if (dir == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to list [%s]", mediaDir.c_str());
  std::vector<std::string> gone;
  for (;;) {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    bool end = false;
    if (FXOs::Get().ReadDir(dir, &name, &type, &end) != 0) {
      // Saved first, because closing the folder may change errno.
      const int listErrno = errno;
      (void)FXOs::Get().CloseDir(dir);
      return FXErrorUtil::ErrorErrNo(FX_HERE, listErrno, "Failed to list [%s]", mediaDir.c_str());
    }
    if (end) break;
    uint64_t afileId = 0;
    int64_t writerPid = 0;
    // Judged by the process id in the name, not by the store, so a temporary whose record was
    // already marked failed goes as well. Names are gathered here and unlinked after the listing,
    // which keeps the folder unchanged while it is read.
    if (backupmedia::ParseArchiveTempName(name, afileId, writerPid) &&
        !MDProcess(writerPid).isAlive())
      gone.push_back(name);
  }
  (void)FXOs::Get().CloseDir(dir);
  for (const std::string& name : gone) {
    const std::string path = mediaDir + "/" + name;
    if (FXOs::Get().Unlink(path.c_str()) != 0 && errno != ENOENT)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", path.c_str());
    LM_LOG(logger, 0, "Archive: removed [%s], left by a writer gone", path.c_str());
  }
  return CZuError::Success();
}

// Ends the archive file without keeping it: the writer is dropped, the temporary removed, the
// record marked failed. Code 0 becomes 1 and others pass through, so 22 stays 22 and callers can
// return the result directly.
int TXArchive::Fail(int code) {
  writer_.reset();
  if (!mediaDir_.empty() && record_.afileId != 0)
    FXOs::Get().Unlink(backupmedia::ArchiveTempPath(mediaDir_, record_.afileId).c_str());
  if (state_ == "open") {
    std::shared_ptr<SiteStore> store;
    CZuError err = SiteStore::Shared(store);
    if (!err.IsError()) err = store->EndArchiveFile(record_.afileId, false, {}, 0);
    // state_ becomes "failed" even if the store could not be told. The stored record then stays
    // open until FailAbandonedArchiveFiles finds this process gone.
    if (err.IsError()) Logged(err, record_.jobId, "failed to record the archive file failed");
  }
  state_ = "failed";
  record_.state = state_;
  items_.clear();
  return code != 0 ? code : 1;
}

int TXArchive::CreateArchiveForBackup(const CreateArgs_t* args, CreateRet_t* ret) {
  return CreateClosed(args, ret, kPlainDataType);
}

int TXArchive::CreateArchiveForSnapBackup(const CreateArgs_t* args, CreateRet_t* ret) {
  return CreateClosed(args, ret, kSnapshotDataType);
}

// Creates a record and closes it at once with no items and 0 bytes; no media file is written. The
// object must be unused and without a pipeline, and state_ "closed" afterwards refuses a second
// creation.
int TXArchive::CreateClosed(const CreateArgs_t* args, CreateRet_t* ret, int32_t dataType) {
  if (args == nullptr || ret == nullptr || state_ != "none" || pipeline_)
    return Logged(FXErrorUtil::ErrorErrNo(FX_HERE, 22, "no creation arguments, or the object is in use"),
                  record_.jobId, "archive file creation refused");
  const uint64_t appId = args->words[6];
  std::shared_ptr<SiteStore> store;
  bool found = false;
  SiteArchiveGroup group;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError())
    err = store->FindArchiveGroup(appId, kCreateInstallationId, kPlainDataType, found, group);
  if (!err.IsError() && !found)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No archive group for application %llu",
                                  static_cast<unsigned long long>(appId));
  if (err.IsError()) return Logged(err, record_.jobId, "archive file creation failed");
  // Works on a copy, so that a failed creation leaves record_ and state_ as they were.
  SiteArchiveFile file = record_;
  file.name = args->name;
  file.client = clientName_;
  file.appId = appId;
  // The 64-bit words are narrowed to 32 bits here and for the application type, so larger values
  // do not survive.
  file.backupLevel = static_cast<int32_t>(args->words[1]);
  file.appType = static_cast<int32_t>(args->words[8]);
  file.dataType = dataType;
  file.groupNumber = group.groupNumber;
  file.copyId = group.copyId;
  file.hubgroupId = kCreateInstallationId;
  file.writerPid = static_cast<int64_t>(::getpid());
  err = store->CreateArchiveFile(file);
  if (!err.IsError()) err = store->EndArchiveFile(file.afileId, true, {}, 0);
  if (err.IsError()) {
    // An id other than 0 means the record was made and only its close failed; it is marked failed
    // so as not to stay open. With id 0 there is no record to end.
    if (file.afileId != 0) (void)store->EndArchiveFile(file.afileId, false, {}, 0);
    return Logged(err, record_.jobId, "archive file creation failed");
  }
  record_ = file;
  state_ = "closed";
  record_.state = state_;
  ret->afileId = file.afileId;
  ret->groupNumber = group.groupNumber;
  ret->copyId = group.copyId;
  return 0;
}
