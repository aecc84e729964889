// SqlLogSweep: the metadata written while a collect file is backed up (its
// folder, the item callback, the per-log files) and read back at its
// post-backup, and the sweep's whole-file text writer and reader.
#include "sweep/sweep_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "common/agent_metadata.h"
#include "filebackup/job_log.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/fx_path.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "messages/message_classes.h"
#include "sqlcommon/sqlosc.h"
#include "sweep/sql_log_sweep.h"
#include "sweep/sweep_codes.h"
#include "sweep/sweep_fields.h"
#include "sweep/sweep_job_log.h"

namespace I2 {
namespace {

// The cast keeps the 32-bit pattern of a code too large for an int, so the constant is negative:
// 0x8007006E below becomes -2147024786. Compare results with these constants, never with the
// unsigned literals.
constexpr int kUpdateFailed = static_cast<int>(0x80070306u);
constexpr int kFolderMissing = static_cast<int>(0x8007006Eu);
// The agent's ".xml" of one log is small; a larger one is not read.
constexpr uint64_t kMaxXmlBytes = static_cast<uint64_t>(kAgentMetadataMaxBytes);

// App::SQLDbAfileInfo's members.
constexpr uint32_t kAFileId = 1;
// OnLogFile sets members by these ordinals and OpenAndRead demands and reads the same four, so a
// number changed here changes both sides at once and makes metadata files already on disk read
// differently.
constexpr uint32_t kAOffset = 2;
constexpr uint32_t kHubgroupId = 3;
constexpr uint32_t kAGroupId = 4;

// Lstat does not follow a link in the last component, so a link to a directory answers false, as
// does any Lstat failure. Links in earlier components are still followed, which is why
// IsRealMetadataFolder asks about the parent as well.
bool IsRealFolder(const std::string& path) {
  struct stat status {};
  return FXOs::Get().Lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Removes whatever an earlier attempt left in the job's metadata folder
// (relative in the sweep path's folder): its per-log files name archive
// files that may never have reached media.
CZuError EmptyFolder(const SweepFolder& sweepFolder, const std::string& relative) {
  std::vector<std::string> names;
  // The names are collected before anything is removed, so the removals cannot disturb the
  // listing. They are bare names and need the folder put in front again.
  CZuError err = sweepFolder.List(relative, "*", names);
  if (err.IsError()) return err;
  for (const std::string& name : names) {
    const std::string below = relative + "/" + name;
    struct stat status {};
    // Status and the removal share err, so an entry that vanishes before either of them gives
    // ENOENT and counts as removed. Any other error stops the loop, leaving the later entries in
    // place and the caller without a callback.
    err = sweepFolder.Status(below, status);
    if (!err.IsError())
      err = S_ISDIR(status.st_mode) ? sweepFolder.RemoveFolder(below) : sweepFolder.RemoveFile(below);
    if (err.IsError() && FXErrorUtil::GetErrNo(err) != ENOENT) return err;
  }
  return CZuError::Success();
}

// text as the whole file relative in the sweep path's folder, owner-only,
// replacing it only once complete; synced unless the caller makes its files
// durable together later. A failure is logged naming lineArgument.
CZuError WriteWholeFile(const SweepFolder& sweepFolder, const std::string& relative,
                        const std::string& text, long long jobId, const std::string& lineArgument,
                        bool sync = true) {
  CZuError err = sweepFolder.WriteFile(relative, text, sync);
  if (!err.IsError()) return CZuError::Success();
  FB_LOG(0, jobId, "Failed to update metadata for [%s]", lineArgument.c_str());
  // Whatever went wrong in WriteFile, the caller gets kUpdateFailed; the real cause survives only
  // as text inside the message, so callers cannot branch on its errno.
  return FXErrorUtil::ErrorHResult(FX_HERE, kUpdateFailed,
                                   "Failed to update collect file [%s] with log file [%s] [%s]",
                                   sweepFolder.PathOf(relative).c_str(), text.c_str(),
                                   err.AsString().c_str());
}

}  // namespace

// Splits off the last component and tests both levels: for /sweep/meta/77-1 it checks /sweep/meta
// and then /sweep/meta/77-1. A path that cannot be split counts as not real. Nothing above the
// parent is examined.
bool IsRealMetadataFolder(const std::string& folder) {
  std::string parent;
  std::string name;
  return !FXPath::SplitParentPath(folder, parent, name).IsError() && IsRealFolder(parent) &&
         IsRealFolder(folder);
}

// Logged with job id 0 because m_jobId gets its value only after construction, in
// createNewFsItemCallBackObject.
SqlSweepDoBackupCallback::SqlSweepDoBackupCallback() {
  FB_LOG(0, 0, "SqlSweepDoBackupCallback m_bSkipOffset = false");
  m_bSkipOffset = false;
}

SqlSweepDoBackupCallback::~SqlSweepDoBackupCallback() = default;

// Turns the CZuError of OnLogFile into the bool this interface returns; the reason for a failure
// is written to the log here, since false cannot carry it.
bool SqlSweepDoBackupCallback::itemBackupCallback(const std::string& path,
                                                  unsigned long long offset) {
  FB_LOG(3, 0, "SqlSweepDoBackupCallback::itemBackupCallback called for [%s] callback [%p]",
         path.c_str(), static_cast<void*>(this));
  CZuError err = OnLogFile(path, offset);
  if (!err.IsError()) return true;
  FB_LOG(0, m_jobId, "itemBackupCallback Failed for %s. Error [%s]", path.c_str(),
         err.AsString().c_str());
  return false;
}

CZuError SqlSweepDoBackupCallback::Commit() {
  // Without a folder OnLogFile refuses every item, so nothing was written and there is nothing to
  // flush.
  if (m_sweepFolder == nullptr) return CZuError::Success();
  // Covers the files WriteWholeFile left unsynced, so it has to run after the last OnLogFile of
  // the collect file; an item written later would not be covered.
  CZuError err = m_sweepFolder->SyncFileSystem();
  if (err.IsError())
    return err.Push(FX_HERE, "Could not make the metadata files of [%s] durable",
                    m_metadataFolder.c_str());
  return CZuError::Success();
}

// Records where one log went: takes the archive file's ids, adds the offset, serializes them and
// stores the text under the log's own base name. A second call for the same name replaces the
// first file.
CZuError SqlSweepDoBackupCallback::OnLogFile(const std::string& filename,
                                             unsigned long long offset) {
  if (filename.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "filename is empty");
  if (m_metadataFolder.empty() || m_sweepFolder == nullptr)
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "MetadataFolder is empty");
  // Asked for at each item rather than once at creation, so the ids are those the callback holds
  // when this log is reported.
  const ArchiveFileId_t& afile = getAFileInfo()->archiveFileId;
  App::SQLDbAfileInfo info;
  SweepFields::SetInt(info, kAFileId, afile.archiveFileId);
  SweepFields::SetInt(info, kAGroupId, afile.archiveGroup);
  SweepFields::SetInt(info, kHubgroupId, afile.hubgroupId);
  // The offset is stored as a signed 64-bit value and cast back to unsigned in OpenAndRead, so the
  // two casts must stay a pair.
  SweepFields::SetInt(info, kAOffset, static_cast<int64_t>(offset));
  std::string text;
  if (info.serialize(text, false) != 0)
    return FXErrorUtil::ErrorHResult(FX_HERE, kFailed,
                                     "oAfileInfo.unserialize failed for [%s] [%s]",
                                     m_metadataFolder.c_str(), filename.c_str());
  // The base name links the two phases: /sweep/db1_log_backup_1.bak is recorded as
  // db1_log_backup_1.bak in the metadata folder, and OpenAndRead later joins that name to the
  // sweep path to find the log again. A path without a base name is refused below, as it would
  // leave only the folder to write to.
  const std::string name = CZuPath::GetBaseName(filename);
  CZuError err = name.empty() ? FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument,
                                                          "No file name in [%s]", filename.c_str())
                              : WriteWholeFile(*m_sweepFolder, m_metadataRelative + "/" + name,
                                               text, 0, m_metadataFolder + "/" + name, false);
  if (err.IsError())
    return err.Push(FX_HERE, "Could not update DB [%s] for [%s]", m_metadataFolder.c_str(),
                    filename.c_str());
  FB_LOG(0, m_jobId,
         "\nMetadata Folder=[%s] Map=[%s]\naFileNumber=[%u] aGroupNumber=[%u] hubGroupID=[%u] "
         "offset=[%llu]\nAFile=[%s]",
         m_metadataFolder.c_str(), name.c_str(), afile.archiveFileId, afile.archiveGroup,
         afile.hubgroupId, offset, text.c_str());
  return CZuError::Success();
}

// Prepares the metadata folder completely before it builds the callback, so a callback that exists
// has an emptied folder to write to. Each failure is logged and answered with nullptr.
FSBackupItemCallback* SqlLogSweep::createNewFsItemCallBackObject(
    const DbLogsBkpCollectFileInfo* collectFile) {
  SWEEP_JOB_LOG(0, m_jobId, "Attempt to create file for DoBackup metadata");
  if (collectFile == nullptr) {
    SWEEP_JOB_LOG(0, m_jobId, "context not passed");
    return nullptr;
  }
  if (m_jobIdStr.empty()) {
    SWEEP_JOB_LOG(0, m_jobId, "JobId not setup");
    return nullptr;
  }
  std::string folder;
  CZuError err = GetBackupMetadataFolder(*collectFile, folder);
  if (err.IsError()) {
    FB_LOG(0, m_jobId, "GetBackupMetadataFolder Failed for %s. Error [%s]",
           collectFile->collectFile.c_str(), err.AsString().c_str());
    return nullptr;
  }
  // Made and emptied in the sweep path's folder the scan opened.
  const SweepFolderPtr sweepFolder = FolderOf(*collectFile);
  // An empty relative path stands for both a missing sweep folder and a folder outside it. The
  // test below turns either into an error, and that error keeps the following steps from using a
  // null sweepFolder.
  const std::string relative = sweepFolder == nullptr ? "" : sweepFolder->RelativeOf(folder);
  if (relative.empty())
    err = FXErrorUtil::ErrorWin32(FX_HERE, 22, "[%s] is not below the sweep path", folder.c_str());
  // Parent first, then the job's folder, then emptying; each step runs only if the ones before it
  // succeeded. The emptying must come before the callback is handed out, or it would delete the
  // files the new backup writes.
  if (!err.IsError()) err = sweepFolder->MakeFolder(sqlosc::METADATA_FOLDER);
  if (!err.IsError()) err = sweepFolder->MakeFolder(relative);
  if (!err.IsError()) err = EmptyFolder(*sweepFolder, relative);
  if (err.IsError()) {
    FB_LOG(0, m_jobId, "CZuDirectory::Create Failed for [%s]. Error [%s]", folder.c_str(),
           err.AsString().c_str());
    return nullptr;
  }
  // The nothrow form makes a failed allocation a null result, which is answered like the other
  // failures instead of throwing through the backup.
  auto* callback = new (std::nothrow) SqlSweepDoBackupCallback();
  if (callback == nullptr) {
    SWEEP_JOB_LOG(0, m_jobId, "Could not make SqlSweepDoBackupCallback");
    return nullptr;
  }
  callback->m_jobIdStr = m_jobIdStr;
  callback->m_jobId = m_jobId;
  // OnLogFile rejects items while the folder name or folder pointer is unset, and it builds its
  // target from m_metadataRelative, so these three fields belong together: the full name is for
  // messages, the relative one for writing.
  callback->m_metadataFolder = folder;
  callback->m_sweepFolder = sweepFolder;
  callback->m_metadataRelative = relative;
  SWEEP_JOB_LOG(3, m_jobId, "[%s] set as DoBackup metadatafile, Callback=[%p]", folder.c_str(),
                static_cast<void*>(callback));
  return callback;
}

CZuError SqlLogSweep::ReadInBackupMetadataFile(const DbLogsBkpCollectFileInfo& collectFile,
                                               BackupMetadataFile& out) const {
  if (collectFile.collectFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "collectFilePath empty");
  std::string folder;
  CZuError err = GetBackupMetadataFolder(collectFile, folder);
  if (err.IsError())
    return err.Push(FX_HERE, "GetBackupMetadataFolder failed for %s",
                    collectFile.collectFile.c_str());
  SWEEP_JOB_LOG(0, m_jobId, "Using [%s] as DoBackup metadata folder", folder.c_str());
  // Checked here because OpenAndRead tests only the job's folder itself; a link in place of its
  // parent would otherwise go unnoticed.
  if (!IsRealMetadataFolder(folder))
    return FXErrorUtil::ErrorHResult(FX_HERE, kFolderMissing, "Could not find %s", folder.c_str());
  DoBackupFileMetadata metadata;
  metadata.m_jobId = m_jobId;
  err = metadata.OpenAndRead(collectFile.sweepPath, folder, out);
  if (err.IsError())
    return err.Push(FX_HERE, "OpenAndRead Failed to get open DoBackup metadata folder %s",
                    folder.c_str());
  return CZuError::Success();
}

// Stores data under fileName in the collect file's metadata folder. It creates no folder itself,
// so it relies on createNewFsItemCallBackObject having made it.
CZuError SqlLogSweep::WriteXMLContentsToFile(const DbLogsBkpCollectFileInfo& collectFile,
                                             const std::string& fileName,
                                             const std::string& data) const {
  if (data.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "data is empty");
  if (fileName.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "fileName is empty");
  std::string folder;
  CZuError err = GetBackupMetadataFolder(collectFile, folder);
  if (err.IsError()) return err.Push(FX_HERE, "GetBackupMetadataFolder failed");
  std::string path = folder;
  err = FXPath::Append(path, fileName, 0);
  if (err.IsError()) return err.Push(FX_HERE, "Could not open [%s]", path.c_str());
  const SweepFolderPtr sweepFolder = FolderOf(collectFile);
  const std::string relative = sweepFolder == nullptr ? "" : sweepFolder->RelativeOf(path);
  if (relative.empty())
    return FXErrorUtil::ErrorWin32(FX_HERE, 22, "[%s] is not below the sweep path", path.c_str());
  // The sync argument keeps its default of true, since no later Commit is tied to this write.
  return WriteWholeFile(*sweepFolder, relative, data, 0, data);
}

CZuError SqlLogSweep::ReadInXmlFileContents(const std::string& strXmlFile,
                                            std::string& strContents) const {
  if (strXmlFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "strXmlFile is empty");
  // The bound holds for what is read, whatever the file grows to meanwhile:
  // the descriptor read is the one checked, and never more than the bound
  // and one byte is taken from it.
  const int fd =
      FXOs::Get().Open(strXmlFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  // With O_NOFOLLOW a link as the last component fails to open, and is reported with code 5 like
  // other failures; only a missing file gives 2.
  if (fd < 0)
    return FXErrorUtil::ErrorWin32(FX_HERE, errno == ENOENT ? 2 : 5, "XML file %s not found",
                                   strXmlFile.c_str());
  // Closes the descriptor on every return below, including the error returns inside the read loop.
  struct Closer {
    int fd;
    ~Closer() { (void)FXOs::Get().Close(fd); }
  } closer{fd};
  struct stat status {};
  // O_NONBLOCK lets the open of a FIFO return instead of waiting for a writer; this test then
  // turns away the FIFO and anything else that is not a regular file.
  if (FXOs::Get().Fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    return FXErrorUtil::ErrorHResult(FX_HERE, kFailed, "XML file %s is not a regular file",
                                     strXmlFile.c_str());
  // An early refusal that spares reading a file already too large; the test in the loop is the one
  // that holds if the file grows.
  if (static_cast<uint64_t>(status.st_size) > kMaxXmlBytes)
    return FXErrorUtil::ErrorHResult(FX_HERE, kFailed, "XML file %s too large", strXmlFile.c_str());
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = FXOs::Get().Read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal before it got data is repeated, not treated as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Could not read %s", strXmlFile.c_str());
    if (got == 0) break;
    // Tested before the append, so text never exceeds the bound: with 10 bytes of room left, a
    // read of 10 is accepted and a read of 11 fails the whole call.
    if (text.size() + static_cast<size_t>(got) > kMaxXmlBytes)
      return FXErrorUtil::ErrorHResult(FX_HERE, kFailed, "XML file %s too large",
                                       strXmlFile.c_str());
    text.append(buffer, static_cast<size_t>(got));
  }
  // The caller's string is replaced only after a complete read, so earlier failures leave it as it
  // was. An empty file does replace it, with an empty string, and is then reported as an error.
  strContents = std::move(text);
  if (strContents.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kFailed, "strContents is empty");
  return CZuError::Success();
}

}  // namespace I2

// Rebuilds the locations OnLogFile recorded, one map entry per file. It adds to out without
// clearing it, and a failure midway leaves the entries already added, so pass an empty map and
// discard it on error.
CZuError DoBackupFileMetadata::OpenAndRead(const std::string& dumpPath, const std::string& fullPath,
                                           I2::BackupMetadataFile& out) {
  using I2::SweepFields::IsSet;
  if (dumpPath.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, I2::kInvalidArgument, "dumpPath is empty");
  if (fullPath.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, I2::kInvalidArgument, "fullPath is empty");
  if (!I2::IsRealFolder(fullPath))
    return FXErrorUtil::ErrorHResult(FX_HERE, I2::kFailed, "Folder [%s] not found",
                                     fullPath.c_str());
  CZuDirectory listing;
  CZuError err = listing.Open(fullPath, std::string("*") + sqlosc::LOG_END, true);
  if (err.IsError()) return err.Push(FX_HERE, "sweepDir.Open(%s) failed", fullPath.c_str());
  for (;;) {
    SZuDirEntry entry;
    bool done = false;
    err = listing.GetEntry(&entry, done);
    if (err.IsError())
      return err.Push(FX_HERE, "CZuDirectory::GetEntry failed with error [%d:%s]",
                      FXErrorUtil::GetErrNo(err), err.AsString().c_str());
    if (done) break;
    const std::string name = entry.name.c_str();
    std::string path = fullPath;
    err = FXPath::Append(path, name, 0);
    if (err.IsError()) return err.Push(FX_HERE, "FXPath::Append failed [%s]", fullPath.c_str());
    std::string text;
    err = CZuFile::ReadWholeFile(path, text);
    if (err.IsError()) return err.Push(FX_HERE, "Could not open %s", path.c_str());
    App::SQLDbAfileInfo info;
    if (info.unserialize(text) != 0)
      return FXErrorUtil::ErrorHResult(FX_HERE, I2::kFailed, "Could not get SQLDbAfileInfo from %s",
                                       path.c_str());
    // Each text is used as a format string with the path as its one argument, so a new row needs
    // exactly one %s. The order of the rows decides which missing member is reported.
    const struct {
      uint32_t ordinal;
      const char* text;
    } required[] = {{I2::kAFileId, "isaFileIdSet missing from %s"},
                    {I2::kAOffset, "isaOffsetSet missing from %s"},
                    {I2::kHubgroupId, "ishubgroupIdSet missing from %s"},
                    {I2::kAGroupId, "isaGroupIdSet missing from %s"}};
    // Asks whether a member is present, not whether it is nonzero, so an offset of 0 is not
    // mistaken for a missing one.
    for (const auto& member : required)
      if (!IsSet(info, member.ordinal))
        return FXErrorUtil::ErrorHResult(FX_HERE, I2::kFailed, member.text, path.c_str());
    I2::BackupMetadataFileData data;
    data.aOffset = static_cast<uint64_t>(I2::SweepFields::Int(info, I2::kAOffset));
    data.hubgroupId = static_cast<uint32_t>(I2::SweepFields::Int(info, I2::kHubgroupId));
    data.aGroupId = static_cast<uint32_t>(I2::SweepFields::Int(info, I2::kAGroupId));
    data.aFileId = static_cast<uint32_t>(I2::SweepFields::Int(info, I2::kAFileId));
    // The entry points at the log in the sweep path, not at the metadata file just read: dumpPath
    // /sweep and name db1_log_backup_1.bak give /sweep/db1_log_backup_1.bak. The ".xml" path is
    // derived from that, so the append has to come first.
    data.fileSet.strBakFile = dumpPath;
    err = FXPath::Append(data.fileSet.strBakFile, name, 0);
    if (!err.IsError()) err = data.fileSet.SetXMLFileFromBAKFile();
    if (err.IsError()) return err.Push(FX_HERE, "Failed to get xml FileName for %s", path.c_str());
    out.emplace(name, data);
  }
  // A folder without matching files is an error. OnCollectFile depends on this: with no locations
  // its test for "all already swept" would compare 0 < 0, pass, and go on to remove the collect
  // file.
  if (out.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, I2::kInvalidArgument, "contents is empty");
  return CZuError::Success();
}
