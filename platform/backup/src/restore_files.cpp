/*
 * Restores items of one closed archive file from its media file into folders below the index cache
 * root. init registers a restore job, setRestoreParameters turns the asked paths into folders
 * relative to that root, restoreAllFiles copies the items before it returns, and finalize ends the
 * job. Entry names read from the media file are matched against the item index of the site store,
 * and the size and CRC-32 of what is written must agree with that index. A single asked folder
 * that does not exist yet is built in a hidden folder and renamed into place; otherwise files are
 * published one at a time.
 */
#include "backup/restore_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <memory>
#include <mutex>

#include "foundation/crc.h"
#include "foundation/directory.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "media_format.h"
#include "media_paths.h"
#include "runtime/logging.h"
#include "sitestore/site_store.h"

namespace {

// The armed test failure is state of the process, shared by all TXRestoreFiles objects. One
// failure can be armed at a time.
std::mutex failLock;
std::string failStep;  // guards: failLock
// Calls of failStep still to come up to and including the one that fails; 0 or less fails none.
int failCountdown = 0;  // guards: failLock

// Returns 0, the failure value of the public methods, so that a caller can log and leave in one
// statement. jobId is 0 where no job has been registered yet.
int Refused(long long jobId, const CZuError& err, const char* what) {
  I2::Utils::DbgLogger logger;
  LM_LOG_JOB(logger, -1, jobId, "Restore: %s: %s", what,
             err.AsString(kErrorFormatMessages).c_str());
  return 0;
}

// The '/' test keeps a longer sibling name out: "a/bc" is not under "a/b", while "a/b/c" is. The
// folder itself does not count as under it, and an empty folder stands for the root, which holds
// every name.
bool UnderFolder(const std::string& name, const std::string& folder) {
  if (folder.empty()) return true;
  return name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 &&
         name[folder.size()] == '/';
}

// Makes the folders of relative's parent under root, one component at a
// time; an existing component must be a real directory (never a link).
// durable: each new folder is synced in its parent (FXFolder::CreateDurably),
// for files published into it one by one; a staged folder is flushed whole
// by one syncfs instead. made: the folders (relative, each with its
// trailing '/') this restore has already checked or made; they are not
// looked at again.
CZuError MakeParents(const std::string& root, const std::string& relative, bool durable,
                     std::set<std::string>& made) {
  // For "a/b/f" this looks up "a/b/". A name without a slash looks up "", which is never in the
  // set, and the loop below then has nothing to make.
  if (made.count(relative.substr(0, relative.rfind('/') + 1)) != 0) return CZuError::Success();
  size_t start = 0;
  // For "a/b/f" the loop handles "a/" and then "a/b/". The last component has no slash after it,
  // so it is neither checked nor made.
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', start)) {
    start = slash + 1;
    std::string folder = relative.substr(0, start);
    if (made.count(folder) != 0) continue;
    const std::string path = root + "/" + relative.substr(0, slash);
    struct stat st {};
    // Lstat does not follow the last component, so a link to a directory fails the S_ISDIR test
    // instead of leading the restore elsewhere.
    if (FXOs::Get().Lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not a folder", path.c_str());
    } else if (errno != ENOENT) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to make [%s]", path.c_str());
    } else if (durable) {
      CZuError err = FXFolder::CreateDurably(path, 0750);
      // EEXIST counts as made, because the folder can appear between the Lstat above and this
      // call.
      if (err.IsError()) return err.Push(FX_HERE);
    } else if (FXOs::Get().Mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to make [%s]", path.c_str());
    }
    // Recorded only after the folder was checked or made, so a failure leaves no entry that would
    // skip the check later.
    made.insert(std::move(folder));
  }
  return CZuError::Success();
}

// Writes the reader's current entry to root/relative, checked against the
// index. In place, through a temporary renamed into place; staged (inside
// a hidden folder of this restore's own), directly.
CZuError RestoreItem(backupmedia::MediaReader& reader, const std::string& root,
                     const SiteArchiveItem& item, const std::string& relative, bool staged,
                     std::set<std::string>& made) {
  CZuError err = MakeParents(root, relative, !staged, made);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string dest = root + "/" + relative;
  const size_t slash = dest.rfind('/');
  // In place, process 42 writes "a/f" as "a/.f.42.part". The temporary lies in the folder of its
  // target, so publishing is a rename within one folder.
  const std::string temp = staged ? dest
                                  : dest.substr(0, slash + 1) + "." + dest.substr(slash + 1) + "." +
                                        std::to_string(::getpid()) + ".part";
  // O_EXCL makes a staged file fail if its name exists already, as with an entry that comes twice.
  // In place, O_TRUNC reuses a temporary left under the same name. O_NOFOLLOW refuses a link at
  // that name.
  const int fd = FXOs::Get().Open(
      temp.c_str(),
      O_WRONLY | O_CREAT | (staged ? O_EXCL : O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to create [%s]", temp.c_str());
  CZuCRC32 crc;
  uint64_t size = 0;
  err = reader.ReadData([&](const void* data, size_t len) -> CZuError {
    size_t done = 0;
    // Write may take fewer bytes than asked, so the rest is written in further rounds. An
    // interrupted call is repeated, and a result of 0 becomes EIO so that the loop cannot spin
    // without progress.
    while (done < len) {
      const ssize_t n = FXOs::Get().Write(fd, static_cast<const char*>(data) + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return FXErrorUtil::ErrorErrNo(FX_HERE, n < 0 ? errno : EIO, "Failed to write");
      done += static_cast<size_t>(n);
    }
    crc.UpdateCRC32(data, len);
    size += len;
    return CZuError::Success();
  });
  // Close runs whether or not the copy failed, so the descriptor is not leaked. Its own error
  // counts only when there is no earlier one, which would tell more about the cause.
  if (FXOs::Get().Close(fd) != 0 && !err.IsError())
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to close [%s]", temp.c_str());
  // Checked before publishing, so content that differs in length or CRC-32 from the index does not
  // replace the file at dest.
  if (!err.IsError() && (size != item.size || crc.GetCRC32() != item.crc32)) {
    err = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "[%s] does not match the item index",
                                  item.path.c_str());
  }
  // A staged file is already at its name in the hidden folder; Restore publishes that folder as a
  // whole.
  if (!err.IsError() && !staged) err = FXFile::PublishFile(temp, dest);
  if (err.IsError()) {
    FXOs::Get().Unlink(temp.c_str());
    return err.Push(FX_HERE, "Failed to restore [%s]", item.path.c_str());
  }
  return CZuError::Success();
}

// The folder of the items that restore into folder: folder itself when
// items lie under it; else, for a job's database folder
// (JobLogs/<hubgroup>/<set>/<job dir>/<database>), the one database folder
// of that name the archive file holds, whatever its job directory was
// called where it was written. "" when neither is there.
std::string SourceFolder(const std::string& folder, const std::vector<SiteArchiveItem>& items) {
  // One item under the folder is enough for the folder to be its own source. The search by
  // database name below is a fallback.
  for (const SiteArchiveItem& item : items)
    if (UnderFolder(item.path, folder)) return folder;
  // The first five components of a path ("" when it has fewer).
  auto jobDbFolder = [](const std::string& path) {
    // "JobLogs/g/s/j/d/f" gives "JobLogs/g/s/j/d", cut at the fifth slash. A path of exactly five
    // components has four slashes and is returned whole; "JobLogs/g" gives "".
    int slashes = 0;
    for (size_t i = 0; i < path.size(); ++i)
      if (path[i] == '/' && ++slashes == 5) return path.substr(0, i);
    return slashes == 4 ? path : std::string();
  };
  // The added slash makes the result equal folder only when folder has exactly five components.
  // With four, the result keeps the trailing slash and differs; with six, it is cut shorter and
  // differs.
  const std::string asked = jobDbFolder(folder + "/");
  if (asked != folder || folder.rfind("JobLogs/", 0) != 0) return "";
  const std::string dbName = folder.substr(folder.rfind('/') + 1);
  std::string found;
  // Only the fifth component is compared. If "JobLogs/g/s/j1/db" is asked for and the items lie
  // under "JobLogs/g/s/j2/db", the latter is the source.
  for (const SiteArchiveItem& item : items) {
    const std::string prefix = jobDbFolder(item.path);
    if (prefix.rfind("JobLogs/", 0) != 0 || prefix.substr(prefix.rfind('/') + 1) != dbName)
      continue;
    if (!found.empty() && found != prefix) return "";  // two such folders: none is taken
    found = prefix;
  }
  return found;
}

}  // namespace

// Arms the nth call of step, counted from now, to fail; 1 means the next one. A second call
// replaces what was armed before.
void TXRestoreFiles::FailStepForTests(const std::string& step, int nth) {
  std::lock_guard<std::mutex> guard(failLock);
  failStep = step;
  failCountdown = nth;
}

// Calls of other steps do not count down. With nth 2, the first call lowers the count to 1 and
// passes; the second reaches 0, disarms the step and fails, so one arming gives one failure.
bool TXRestoreFiles::InjectedFailure(const char* step) {
  std::lock_guard<std::mutex> guard(failLock);
  if (failStep.empty() || failStep != step || failCountdown <= 0) return false;
  if (--failCountdown > 0) return false;
  failStep.clear();
  return true;
}

// Only stores the name. init compares it with this machine's name, so it has an effect only when
// set before init.
int TXRestoreFiles::setFocusClientName(const std::string& clientName) {
  focusClient_ = clientName;
  return 1;
}

int TXRestoreFiles::init(const char* hostName, const char*, const char*, int, int, int,
                         unsigned long appId, int, int, unsigned long preferRestoreId,
                         const char*, const char*, void*, void*, void*, int, const char*,
                         const char*) {
  const std::string self = PlatformSite::ClientName();
  if (InjectedFailure("init"))
    return Refused(0, FXErrorUtil::ErrorErrNo(FX_HERE, 5, "injected failure"), "init");
  if (initialised_)
    return Refused(jobId_, FXErrorUtil::ErrorErrNo(FX_HERE, 22, "started already"), "init");
  // An empty focus name means this machine. Any other name is refused before a job is created in
  // the store.
  if (!focusClient_.empty() && focusClient_ != self) {
    return Refused(0, FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not this machine",
                                              focusClient_.c_str()),
                   "init");
  }
  std::shared_ptr<SiteStore> store;
  uint64_t jobId = 0;
  // Each step runs only if those before it succeeded, and err keeps the first failure.
  CZuError err = backupmedia::CacheRoot(cacheRoot_);
  if (!err.IsError()) err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->CreatePlatformJob(self, "restore", jobId);
  if (!err.IsError()) {
    err = store->RecordJobEntry(
        jobId, "register",
        "restore job host=" + std::string(hostName != nullptr ? hostName : "") +
            " app-id=" + std::to_string(appId) + " prefer=" + std::to_string(preferRestoreId));
  }
  if (err.IsError()) return Refused(0, err, "init");
  // Set only after the store calls have succeeded, so after a failed init restoreAllFiles and
  // finalize still refuse to run.
  jobId_ = static_cast<long long>(jobId);
  initialised_ = true;
  return 1;
}

int TXRestoreFiles::setRestoreParameters(const char* const* paths, int count,
                                         const char* const*, const int*, int, unsigned int) {
  if (InjectedFailure("setRestoreParameters"))
    return Refused(jobId_, FXErrorUtil::ErrorErrNo(FX_HERE, 5, "injected failure"),
                   "setRestoreParameters");
  // init also fills cacheRoot_; resolving it here lets the folders be set before init.
  if (cacheRoot_.empty()) {
    CZuError err = backupmedia::CacheRoot(cacheRoot_);
    if (err.IsError()) return Refused(jobId_, err, "setRestoreParameters");
  }
  std::vector<std::string> folders;
  for (int i = 0; paths != nullptr && i < count; ++i) {
    // A null entry becomes an empty path. Trailing slashes are cut so that "/c/x/" is treated like
    // "/c/x"; a lone "/" is kept.
    std::string path = paths[i] != nullptr ? paths[i] : "";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string relative;
    // The cache root itself leaves relative empty, which the later steps read as the whole cache.
    if (path != cacheRoot_ && !backupmedia::RelativeTo(cacheRoot_, path, relative)) {
      return Refused(jobId_, FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not in the index cache",
                                                     path.c_str()),
                     "setRestoreParameters");
    }
    folders.push_back(relative);
  }
  if (folders.empty())
    return Refused(jobId_, FXErrorUtil::ErrorErrNo(FX_HERE, 22, "no folder"), "setRestoreParameters");
  // Replaced only once every path has passed, so a refused call keeps the folders set earlier.
  folders_ = std::move(folders);
  return 1;
}

int TXRestoreFiles::restoreAllFiles(const ArchiveFileId_t& archiveFile) {
  // Cleared before any check, so that waitForCompletion does not report an earlier restore's
  // success after this one is refused.
  lastRestored_ = false;
  if (InjectedFailure("restoreAllFiles"))
    return Refused(jobId_, FXErrorUtil::ErrorErrNo(FX_HERE, 5, "injected failure"), "restoreAllFiles");
  if (!initialised_ || folders_.empty())
    return Refused(jobId_, FXErrorUtil::ErrorErrNo(FX_HERE, 22, "not set up"), "restoreAllFiles");
  if (Restore(archiveFile.archiveFileId) != 1) return 0;
  lastRestored_ = true;
  return 1;
}

// Reads the index, settles where each item goes, then walks the media file once in its own order.
// Returns 1 when as many items were restored as the index says were asked for, else 0 after
// logging.
int TXRestoreFiles::Restore(uint64_t afileId) {
  std::shared_ptr<SiteStore> store;
  bool found = false;
  SiteArchiveFile file;
  std::vector<SiteArchiveItem> items;
  std::string mediaDir;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->GetArchiveFile(afileId, found, file);
  if (!err.IsError() && (!found || file.state != "closed")) {
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 2, "Archive file %llu is not a closed archive file",
                                  static_cast<unsigned long long>(afileId));
  }
  if (!err.IsError()) err = store->ListArchiveItems(afileId, items);
  if (!err.IsError()) err = backupmedia::MediaDir(mediaDir);
  if (err.IsError()) return Refused(jobId_, err, "restoreAllFiles");

  // Holds pointers into items, so items must not change while index is in use. An unsafe or
  // repeated path refuses the whole restore before anything is written.
  std::map<std::string, const SiteArchiveItem*> index;
  for (const SiteArchiveItem& item : items) {
    if (!backupmedia::IsSafeRelativePath(item.path) || !index.emplace(item.path, &item).second) {
      return Refused(jobId_, FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Item [%s] is refused",
                                                     item.path.c_str()),
                     "restoreAllFiles");
    }
  }
  // Each asked folder with the folder of the archive file it comes from.
  std::vector<std::pair<std::string, std::string>> sources;
  // A folder the archive file does not hold is left out. If that applies to all asked folders,
  // wanted stays 0 and the restore succeeds without writing an item.
  for (const std::string& folder : folders_) {
    const std::string source = folder.empty() ? folder : SourceFolder(folder, items);
    if (folder.empty() || !source.empty()) sources.emplace_back(source, folder);
  }
  // Where name restores to, relative to the cache root; false: not asked.
  auto destination = [&](const std::string& name, std::string& relative) {
    // The first matching folder wins, so an item under two overlapping folders is restored once.
    // With source "JobLogs/g/s/j2/db" and folder "JobLogs/g/s/j1/db", the item
    // "JobLogs/g/s/j2/db/f" goes to "JobLogs/g/s/j1/db/f".
    for (const auto& [source, folder] : sources) {
      if (!UnderFolder(name, source)) continue;
      relative = source.empty() ? name : folder + name.substr(source.size());
      return true;
    }
    return false;
  };
  // Counted from the index with the same mapping the copy loop uses, so the two counts can be
  // compared at the end.
  size_t wanted = 0;
  for (const SiteArchiveItem& item : items) {
    std::string relative;
    if (destination(item.path, relative)) ++wanted;
  }
  // One asked folder that is not there yet is restored whole into a hidden
  // folder beside it, renamed into place once every item is in: readers
  // see all of it or nothing, and no item needs a rename of its own.
  std::string staging;  // relative to cacheRoot_; "" when items go straight to their places
  std::set<std::string> made;
  // The whole cache, an empty folder name, is not staged, and neither are several folders, since
  // one rename publishes just one folder.
  if (wanted > 0 && sources.size() == 1 && folders_.size() == 1 && !folders_[0].empty()) {
    const std::string& folder = folders_[0];
    struct stat there {};
    if (FXOs::Get().Lstat((cacheRoot_ + "/" + folder).c_str(), &there) != 0 && errno == ENOENT) {
      const size_t slash = folder.rfind('/');
      // For process 42, "a/b" gives "a/.b.42.part". Without a slash, slash + 1 wraps to 0 and "b"
      // gives ".b.42.part".
      staging = folder.substr(0, slash + 1) + "." + folder.substr(slash + 1) + "." +
                std::to_string(::getpid()) + ".part";
      // Its parents are real folders (never links) before a leftover of
      // this process's is removed from there.
      err = MakeParents(cacheRoot_, staging, false, made);
      if (err.IsError()) return Refused(jobId_, err, "restoreAllFiles");
      (void)CZuDirectory::Remove(cacheRoot_ + "/" + staging, true, true);
    }
  }

  std::unique_ptr<backupmedia::MediaReader> reader;
  err = backupmedia::MediaReader::Open(backupmedia::ArchiveFilePath(mediaDir, afileId), reader);
  size_t restored = 0;
  while (!err.IsError()) {
    std::string name;
    uint64_t size = 0;
    bool regular = false;
    bool end = false;
    err = reader->Next(name, size, regular, end);
    if (err.IsError() || end) break;
    auto it = index.find(name);
    // Applies to entries nobody asked for as well: one that is not a regular file, or that the
    // index does not list, fails the whole restore.
    if (!regular || !backupmedia::IsSafeRelativePath(name) || it == index.end()) {
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Item [%s] of the media file is refused",
                                    name.c_str());
      break;
    }
    std::string relative;
    if (!destination(name, relative)) continue;
    if (!staging.empty()) {
      // Swaps the asked folder for the hidden one: with folder "a/b", "a/b/c/f" becomes
      // "a/.b.42.part/c/f".
      relative = staging + relative.substr(folders_[0].size());
    } else {
      struct stat there {};
      // An item that is kept counts as restored, or the final count would fall short. Its content
      // is not compared with the index.
      if (keepExisting_ && FXOs::Get().Lstat((cacheRoot_ + "/" + relative).c_str(), &there) == 0) {
        ++restored;
        continue;
      }
    }
    err = RestoreItem(*reader, cacheRoot_, *it->second, relative, !staging.empty(), made);
    if (!err.IsError()) ++restored;
  }
  // Catches a media file that ends cleanly but lacks asked items: 3 wanted and 2 restored is a
  // failure.
  if (!err.IsError() && restored != wanted) {
    err = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Restored %zu of %zu items", restored, wanted);
  }
  // The staged files are flushed together, then the folder is published.
  if (!err.IsError() && !staging.empty()) err = FXFolder::SyncFileSystem(cacheRoot_ + "/" + staging);
  if (!err.IsError() && !staging.empty())
    err = FXFile::PublishFile(cacheRoot_ + "/" + staging, cacheRoot_ + "/" + folders_[0]);
  // Items already published in place stay there after a failure; only the hidden folder is
  // removed.
  if (err.IsError()) {
    if (!staging.empty()) (void)CZuDirectory::Remove(cacheRoot_ + "/" + staging, true, true);
    return Refused(jobId_, err, "restoreAllFiles");
  }
  return 1;
}

// Does not block, since restoreAllFiles has finished its work when it returns. Gives the outcome
// of the latest restore, and 0 before the first.
int TXRestoreFiles::waitForCompletion() {
  if (InjectedFailure("waitForCompletion"))
    return Refused(jobId_, FXErrorUtil::ErrorErrNo(FX_HERE, 5, "injected failure"),
                   "waitForCompletion");
  return lastRestored_ ? 1 : 0;
}

int TXRestoreFiles::finalize(int code, unsigned long value) {
  if (InjectedFailure("finalize"))
    return Refused(jobId_, FXErrorUtil::ErrorErrNo(FX_HERE, 5, "injected failure"), "finalize");
  if (!initialised_)
    return Refused(0, FXErrorUtil::ErrorErrNo(FX_HERE, 22, "not started"), "finalize");
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) {
    err = store->FinishManagedJob(static_cast<uint64_t>(jobId_),
                                  "restore code=" + std::to_string(code) +
                                      " value=" + std::to_string(value));
  }
  if (err.IsError()) return Refused(jobId_, err, "finalize");
  // Cleared only after the store has finished the job, so a failed finalize can be called again.
  // After a successful one, init may start another job on this object.
  initialised_ = false;
  return 1;
}
