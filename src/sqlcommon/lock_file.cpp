/*
 * Serializes work on a shared file between threads and processes through a kernel lock on an open
 * descriptor. An object goes through Open, Lock, Unlock and Close in that order; Lock polls
 * through DoLocking and then replaces the file's content with the owner text. Beside the kernel
 * lock, a process-wide table records which thread holds which file, so that a thread about to wait
 * for itself is refused. The table entry is made after the kernel lock is gained and removed after
 * it is released.
 */
#include "sqlcommon/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/os.h"
#include "runtime/clock.h"

namespace {

constexpr size_t kOwnerRecordWidth = 50;
// Tied to the factor 5 in Lock: five polls of 200 ms make one second. Changing one without the
// other changes what the seconds of Lock mean.
constexpr unsigned int kPollMs = 200;
constexpr unsigned int kOpenRetryMs = 1000;
constexpr int kDefaultMode = 0744;

// Which thread holds the lock of a file (device, inode) through some object
// of this process: a second lock by the same thread would wait for itself.
class HolderTable {
 public:
  static HolderTable& Instance() {
    static HolderTable table;
    return table;
  }
  // Device and inode identify the file itself, so a second path to it, such as a hard link, finds
  // the same entry.
  bool HeldByThisThread(const struct stat& st) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = holders_.find({st.st_dev, st.st_ino});
    return it != holders_.end() && it->second == std::this_thread::get_id();
  }
  void Add(const struct stat& st) {
    std::lock_guard<std::mutex> lock(mu_);
    // Overwrites an entry that is still there: the caller has just gained the kernel lock, so an
    // older entry belongs to a holder that has already let go.
    holders_[{st.st_dev, st.st_ino}] = std::this_thread::get_id();
  }
  // Forgets holder's entry of the file; an entry another thread made since
  // (it took the lock once it was let go) stays. The check and the erase
  // are one hold of the mutex.
  void Remove(int fd, std::thread::id holder) {
    struct stat st;
    if (FXOs::Get().Fstat(fd, &st) != 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = holders_.find({st.st_dev, st.st_ino});
    if (it != holders_.end() && it->second == holder) holders_.erase(it);
  }

 private:
  std::mutex mu_;  // guards holders_
  std::map<std::pair<dev_t, ino_t>, std::thread::id> holders_;
};

}  // namespace

CLockFileBase::CLockFileBase(const std::string& owner) : m_owner(owner) {}

// Uses the non-virtual CloseImpl, since the overrides of a derived class can no longer be reached
// from here.
CLockFileBase::~CLockFileBase() { (void)CloseImpl(); }

CZuError CLockFileBase::Open(const std::string& path, int attempts, int mode) {
  if (path.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "file path is empty");
  // An open object keeps its file: path is not compared, so moving to another file needs Close
  // first.
  if (m_opened) return CZuError::Success();
  int fd = -1;
  // With attempts of 0 or less nothing is tried, and the call ends in 0x80004005 below.
  for (int i = 0; i < attempts; ++i) {
    if (m_quit.ShouldQuit()) {
      SQL_LOG(0, m_jobId, "Info--: Stopped trying to open the lock file: Quit flag passed in");
      return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004004,
                                       "Failed to open the lock file: Quit flag passed in: %s",
                                       path.c_str());
    }
    fd = FXOs::Get().Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                          static_cast<mode_t>(mode == 0 ? kDefaultMode : mode));
    if (fd >= 0) break;
    ZUSLEEP_InTeRnAl(kOpenRetryMs);
  }
  if (fd < 0) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004005, "Failed to create the lock file: %s",
                                     path.c_str());
  }
  m_fd = fd;
  m_opened = true;
  return CZuError::Success();
}

CZuError CLockFileBase::Close() {
  // The virtual Unlock runs first so that an override takes part. If it leaves the lock held,
  // CloseImpl tries once more with the base version.
  if (m_locked) (void)Unlock();
  return CloseImpl();
}

CZuError CLockFileBase::CloseImpl() {
  if (m_locked) (void)CLockFileBase::Unlock();
  if (m_fd != -1) {
    if (FXOs::Get().Close(m_fd) < 0 && errno != 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to close the file.");
    }
    m_fd = -1;
  }
  m_opened = false;
  return CZuError::Success();
}

CZuError CLockFileBase::Lock(sfTime_t seconds) {
  if (m_locked) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004005, "Already locked");
  if (!m_opened) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004005, "File is not opened");
  // Lock(30) gives 150 polls, about 30 seconds of waiting. Lock(0) makes no poll at all and fails
  // even when the file is free.
  CZuError result = DoLocking(F_WRLCK, seconds * 5);
  // The record is written only under the lock, so waiting objects never overwrite the holder's
  // text. An empty owner leaves the file's content as it is.
  if (!result.IsError() && m_locked && !m_owner.empty()) {
    result = Truncate();
    if (!result.IsError()) {
      std::string record = m_owner;
      // An owner of 12 characters gets 38 blanks; one longer than 50 is written whole, not cut.
      if (record.size() <= kOwnerRecordWidth) record.append(kOwnerRecordWidth - record.size(), ' ');
      (void)Write(record);
    }
  }
  return result;
}

CZuError CLockFileBase::DoLocking(uint64_t type, sfTime_t attempts) {
  struct stat st;
  // Cleared so that a nonzero errno after the call comes from this call and not from an earlier
  // one.
  errno = 0;
  if (FXOs::Get().Fstat(m_fd, &st) != 0 && errno != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to determine the file size");
  }
  if (HolderTable::Instance().HeldByThisThread(st)) {
    SQL_LOG(-1, m_jobId, "Error-: The lock file is already locked by this thread");
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004005,
                                     "The lock file is already locked by this thread");
  }
  struct flock request {};
  request.l_type = static_cast<short>(type);
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  // An empty file gives length 0, which for fcntl means up to the end however far the file grows;
  // a file with a 50-byte record gives bytes 0 to 49. Both ranges start at 0, so two such requests
  // overlap and conflict whichever size each one saw.
  request.l_len = st.st_size;
  // Linux requires l_pid to be 0 for open-file-description locks and otherwise fails the call with
  // EINVAL.
  request.l_pid = 0;
  for (sfTime_t attempt = 1; attempt <= attempts; ++attempt) {
    if (m_quit.ShouldQuit()) {
      SQL_LOG(0, m_jobId, "Info--: Stopped waiting for the lock: Quit flag passed in");
      return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004004,
                                       "Failed to get a lock: Quit flag passed in");
    }
    struct flock copy = request;
    if (::fcntl(m_fd, F_OFD_SETLK, &copy) == 0) {
      m_locked = true;
      m_lockedBy = std::this_thread::get_id();
      HolderTable::Instance().Add(st);
      SQL_LOG(2, m_jobId, "Info--: Successfully got a lock");
      return CZuError::Success();
    }
    // Saved at once, because the logging below may change errno.
    int err = errno;
    if (err == EACCES || err == EAGAIN) {
      SQL_LOG(2, m_jobId, "Info--: Some other process has it locked. Sleeping 200 milliseconds");
      ZUSLEEP_InTeRnAl(kPollMs);
      continue;
    }
    // An interrupted call is repeated without a sleep but still uses up one attempt. An error
    // other than these three ends the polling early.
    if (err == EINTR) continue;
    break;
  }
  return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004005, "Failed to get a lock");
}

CZuError CLockFileBase::Unlock() {
  struct stat st;
  errno = 0;
  if (FXOs::Get().Fstat(m_fd, &st) != 0 && errno != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to determine the file size");
  }
  // The whole file: the owner record written after locking lies inside it.
  struct flock request {};
  request.l_type = F_UNLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  request.l_pid = 0;
  errno = 0;
  if (::fcntl(m_fd, F_OFD_SETLK, &request) == -1 && errno != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to unlock the file.");
  }
  // Removes the entry under the thread that took the lock, which need not be the one unlocking.
  // The descriptor must still be open here, since Remove finds the file through Fstat.
  if (m_locked) HolderTable::Instance().Remove(m_fd, m_lockedBy);
  m_locked = false;
  SQL_LOG(2, m_jobId, "Info--: Successfully unlocked the file");
  return CZuError::Success();
}

CZuError CLockFileBase::Write(const std::string& data) const {
  if (data.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "data is empty");
  size_t count = data.size() > 4294967295ull ? 4294967295ull : data.size();
  errno = 0;
  ssize_t written = FXOs::Get().Write(m_fd, data.data(), count);
  if (written < 0 && errno != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Couldn't write %lu bytes to file",
                                   static_cast<unsigned long>(count));
  }
  // One write call is made and a short count is not continued: 30 of 50 bytes is an error, with
  // the 30 left in the file.
  if (static_cast<size_t>(written) != count) {
    return FXErrorUtil::ErrorWin32(
        FX_HERE, 0x80004005, " [%lu] bytes written to the file does not match bytes to write [%lu]",
        static_cast<unsigned long>(written), static_cast<unsigned long>(count));
  }
  return CZuError::Success();
}

CZuError CLockFileBase::Truncate() const {
  errno = 0;
  if (FXOs::Get().Ftruncate(m_fd, 0) < 0 && errno != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "ftruncate() failed");
  }
  return CZuError::Success();
}

CZuError CLockFileBase::Read(std::string& out) const {
  struct stat st;
  errno = 0;
  if (FXOs::Get().Fstat(m_fd, &st) != 0 && errno != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to determine the file size");
  }
  // Success with out untouched, so a caller that must tell an empty file from old content clears
  // out beforehand.
  if (st.st_size == 0) return CZuError::Success();
  // The nothrow form turns a failed allocation into an error return instead of an exception.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(st.st_size)]);
  if (!buffer) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004003,
                                     "Failed to allocate memory to read the contents of the file");
  }
  errno = 0;
  if (FXOs::Get().Lseek(m_fd, 0, SEEK_SET) < 0 && errno != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to seek to the beginning of the file");
  }
  errno = 0;
  ssize_t got = FXOs::Get().Read(m_fd, buffer.get(), static_cast<size_t>(st.st_size));
  if (got < 0 && errno != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read %lld bytes from the file",
                                   static_cast<long long>(st.st_size));
  }
  // Catches a file that shrank between Fstat and the read, for example when a new holder truncates
  // it before writing its record.
  if (got != st.st_size) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 0x80004005,
                                   "Read %lld bytes from the file of %lld bytes",
                                   static_cast<long long>(got), static_cast<long long>(st.st_size));
  }
  // The text is handed over with its padding, so an owner name has to be trimmed before it is
  // compared.
  if (buffer[0] != '\0') out.assign(buffer.get(), static_cast<size_t>(got));
  return CZuError::Success();
}

TX1MinRPOLockFile::~TX1MinRPOLockFile() = default;

// Reached through Close, but not from the base destructor, which calls the base version directly.
CZuError TX1MinRPOLockFile::Unlock() { return CLockFileBase::Unlock(); }

CZuError TX1MinRPOLockFile::DoLocking(uint64_t type, sfTime_t attempts) {
  return CLockFileBase::DoLocking(type, attempts);
}
