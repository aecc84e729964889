// TXArchive: one archive file of a job, written to the site's media folder.
// The setters describe it; AllocateArchiveFileId records it at the archive
// manager (site.db, state "open") and starts its media file
// <site>/media/<id>.tar (pax, owner-only, written under a hidden temporary
// name); AddItem streams files of this machine's index cache into it, one
// item row each (path relative to the cache root, size, CRC-32);
// AddItemsOf copies the items of an earlier archive file into it; closing
// publishes the media file durably (synced, renamed, media folder synced) and then records
// the file "closed" with its items. AddSweptItem takes a file of a sweep
// path instead (kept by its full path; restores refuse such an archive
// file, as they take index-cache items only; one no longer there is left
// out). Any other failure (an item missing or unreadable, a write error) leaves
// the archive file "failed", its media file removed, and every later call
// fails. Destroying an open archive file fails it. While the site
// registry's [Testing] HoldArchiveFileClose is "1" every close waits (up to
// 100000 seconds of the site's clock) so that a test can cut a job with its
// archive file open; a level-0 line says when a close starts to wait.
//
// A data pipeline (setupPipeline) is an archive object on a job's stream
// reservation that carries one archive file at a time, one per job writing
// through it: once a file is closed or failed the next allocation starts
// the next file afresh, one job's failure ending only its own file. With no
// file open its CloseArchiveFile does nothing; closePipeline (or destroying
// the object) fails a file still open and ends the pipeline. Several
// pipelines may hold one reservation (children writing on their parent's);
// a release asked while any holds it is done when the last of them ends.
//
// Ownership and threads: one owner thread; no locks. The job-control client
// is lent and outlives the object. Results: 0 on success, else a non-zero
// code (the errno of the failure, or 22/1); failures are logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup/pipeline_args.h"
#include "foundation/error.h"
#include "sitestore/site_records.h"

class TXJobCtrlClient;

namespace backupmedia {
class MediaWriter;
}

// Which file an item's bytes were read from: the device, inode, size,
// modification time and status-change time the descriptor the backup read
// gave (fstat). The status-change time moves with every write and no
// caller can set it back, so a rewrite that keeps size and modification
// time still shows.
struct BackedUpFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
  bool operator==(const BackedUpFileIdentity&) const = default;
};

// Offsets within the archive file where the allocation starts; both 0.
struct ArchFileOffsets {
  ArchFileOffsets() = default;
  uint64_t startOffset = 0;
  uint64_t endOffset = 0;
};

// closeAfile's argument block: a status, 0 to close normally.
struct CloseAfileArgs_t {
  int status = 0;
};

// closePipeline's argument block: the message code and the backup state
// (1 = good).
struct ClosePipelineArgs_t {
  int messageCode = 0;
  int64_t backupState = 0;
};

// At a service's start: every archive file of client still "open" whose
// writer process is gone is marked failed, its media file removed first when
// the writer had published it, and every hidden temporary of the
// media folder (".<id>.tar.<pid>.part", no other name) whose writer is gone
// is removed. A store, listing or removal that fails is an error. Any thread.
CZuError FailAbandonedArchiveFiles(const std::string& client);

namespace backupmedia {
// A file of a sweep path as a swept item must be: root absolute, path
// strictly under it (plain components), every folder from "/" down to it
// reached without a symbolic link (a sweep path is the real path its
// discovery gave), path itself a regular file owned by this process's user
// or by root's owner. Checked on a descriptor opened one component at a
// time with O_NOFOLLOW. Error 22 (or the open's errno, ELOOP for a link)
// naming the path otherwise. Any thread.
CZuError CheckSweptItem(const std::string& root, const std::string& path);
}  // namespace backupmedia

class TXArchive {
 public:
  TXArchive(TXJobCtrlClient* jobControl, bool flag, const char* clientName);
  virtual ~TXArchive();
  TXArchive(const TXArchive&) = delete;
  TXArchive& operator=(const TXArchive&) = delete;

  void SetDataType(int dataType) { record_.dataType = dataType; }
  void SetAppID(unsigned long appId) { record_.appId = appId; }
  void SetJobID(long long jobId) { record_.jobId = jobId; }
  void SetBackupLevel(int level) { record_.backupLevel = level; }
  void SetAppType(int appType) { record_.appType = appType; }
  void SetHubgroupID(unsigned int id) { record_.hubgroupId = id; }
  void SetArchiveGroupNumberAndHubgroupId(unsigned int group, unsigned int hubgroupId) {
    record_.groupNumber = group;
    record_.hubgroupId = hubgroupId;
  }
  void SetCopyId(unsigned int copyId) { record_.copyId = copyId; }
  void SetArchiveFileName(const char* name) { record_.name = name != nullptr ? name : ""; }
  // Recorded with the archive file: at once when one is allocated (0, or
  // the store's failure code, logged), else at its allocation.
  int SetRestartContext(unsigned int context);
  // Recorded with the archive file when it is allocated.
  void SetCreateTime(long long epochSeconds) { record_.createTime = epochSeconds; }
  void SetFlags(uint64_t flags) { record_.flags = flags; }

  // Data pipeline ------------------------------------------------------
  // Take the reservation named by the client token (setClientToken) instead
  // of the job's oldest one not yet taken.
  void setSkipResetStream(bool skip) { skipResetStream_ = skip; }
  void setClientToken(int token) { clientToken_ = token; }
  // Kept as given.
  void setOptions(unsigned long long options) { options_ = options; }
  // Makes this object a data pipeline of job args->jobId: the job and its
  // token (args->jobToken) are checked against the job manager as a
  // registration is, then the job's reservation is taken (see
  // setSkipResetStream). 0 on success; 22 when refused (nothing taken),
  // else the store's error. ret, when given, gets the reservation.
  int setupPipeline(SetupPipelineArgs_t* args, const char* text, SetupPipelineRet_t* ret);
  // The reservation the pipeline took; 0 when none.
  uint32_t GetResourceConsumerId() const { return resourceConsumerId_; }
  bool IsPipeline() const { return pipeline_; }
  unsigned long long Options() const { return options_; }
  bool SkipResetStream() const { return skipResetStream_; }
  int ClientToken() const { return clientToken_; }
  const SetupPipelineArgs_t& PipelineArgs() const { return pipelineArgs_; }

  // Lets an object that is not a pipeline carry one archive file after
  // another, as a pipeline does (a backup that splits its items).
  void AllowNextArchiveFile() { allowNext_ = true; }
  // Records the archive file and starts its media file; 0 = the archive
  // file exists (open). Refused (22) when one is allocated already (on a
  // pipeline or after AllowNextArchiveFile: while one is open, or after
  // closePipeline).
  int AllocateArchiveFileId(int flags, ArchFileOffsets& offsets);
  // Streams the file at path (inside this machine's index cache, reached
  // from its root without a symbolic link, a regular file) into the open
  // archive file as one item. Non-zero fails the archive file.
  int AddItem(const std::string& path);
  // Streams the file at path into the open archive file as one item kept by
  // its full path. The path must lie strictly inside sweepRoot, be reached
  // from there without a symbolic link and name a regular file; otherwise,
  // as for an unreadable item, the archive file fails. A path that is not
  // there (it or a folder below sweepRoot) is no item: kSweptItemGone, the
  // archive file open and unchanged.
  static constexpr int kSweptItemGone = -2;
  int AddSweptItem(const std::string& sweepRoot, const std::string& path);
  // Keeps text (a collect-file metadata line) in the open archive file as a
  // metadata entry: an item row marked swept whose path is the text, its
  // bytes the text itself; nothing is read from the file system. Non-zero
  // fails the archive file.
  int AddMetadataEntry(const std::string& text);
  // The media-file offset of the last item's bytes; 0 before the first.
  uint64_t LastItemOffset() const { return items_.empty() ? 0 : items_.back().dataOffset; }
  uint64_t LastItemSize() const { return items_.empty() ? 0 : items_.back().size; }
  // The CRC-32 of the last item's bytes as they went to media.
  uint32_t LastItemCrc() const { return items_.empty() ? 0 : items_.back().crc32; }
  // The identity of the file the last swept item was read from.
  const BackedUpFileIdentity& LastSweptItemIdentity() const { return lastSweptIdentity_; }
  // Items in the open archive file so far.
  size_t ItemCount() const { return items_.size(); }
  // The open archive file holds no item because each swept item meant for
  // it was gone: its close keeps nothing (closeAfile).
  bool KeepsNothing() const { return state_ == "open" && items_.empty() && sweptItemGone_; }
  // Copies into the open archive file, at media level, every item of the
  // closed archive file previousId (each checked against its item index),
  // except those under the cache-relative folder skipUnder (empty: none).
  // Non-zero fails the archive file.
  int AddItemsOf(uint64_t previousId, const std::string& skipUnder);
  // Ends the open archive file: closed with its items when args->status is
  // 0 (null args: 0), else failed. 0 = closed. One left with no item because
  // each swept item meant for it was gone holds nothing to keep: it is
  // failed, its media file removed, and the answer is 0.
  int closeAfile(const CloseAfileArgs_t* args, void* result);
  // closeAfile with status 0; on a pipeline with no archive file open (none
  // yet, or closed) nothing, 0.
  int CloseArchiveFile();
  // Ends the data pipeline: an archive file still open is failed. 0.
  int closePipeline(const ClosePipelineArgs_t* args, void* result);

  // Archive files that hold no media items --------------------------------
  // Records a new archive file named args->name for this object's job
  // (SetJobID), with no items, closed at once: its items travel in the
  // job's index logs. Its group is the archive group of the application id
  // args->words[6] for installation 2 and data type 2; the record's data
  // type is 2, or 6 for the snapshot form (a snapshot's). 0 with ret filled;
  // 2 when the site has no such group, 22 for a null argument or an
  // object already used, else the store's error. Nothing is left open.
  int CreateArchiveForBackup(const CreateArgs_t* args, CreateRet_t* ret);
  int CreateArchiveForSnapBackup(const CreateArgs_t* args, CreateRet_t* ret);

  // The archive manager's id of the archive file; 0 before allocation.
  uint64_t GetArchiveFileId() const { return record_.afileId; }
  // "none", "open", "closed" or "failed".
  const std::string& State() const { return state_; }
  const SiteArchiveFile& Record() const { return record_; }
  TXJobCtrlClient* JobControl() const { return jobControl_; }
  bool Flag() const { return flag_; }
  const std::string& ClientName() const { return clientName_; }

 private:
  int Fail(int code);
  int CreateClosed(const CreateArgs_t* args, CreateRet_t* ret, int32_t dataType);

  TXJobCtrlClient* jobControl_;
  bool flag_;
  bool pipeline_ = false;
  bool pipelineClosed_ = false;
  bool allowNext_ = false;
  bool skipResetStream_ = false;
  int clientToken_ = 0;
  unsigned long long options_ = 0;
  uint32_t resourceConsumerId_ = 0;
  SetupPipelineArgs_t pipelineArgs_;
  std::string clientName_;
  SiteArchiveFile record_;
  std::string state_ = "none";
  std::string cacheRoot_;
  std::string mediaDir_;
  std::unique_ptr<backupmedia::MediaWriter> writer_;
  std::vector<SiteArchiveItem> items_;
  BackedUpFileIdentity lastSweptIdentity_;
  uint64_t bytes_ = 0;
  bool sweptItemGone_ = false;  // AddSweptItem found a path gone in this file
};
