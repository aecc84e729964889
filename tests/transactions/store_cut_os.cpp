/*
 * Each override that can change the disk turns its target into a path and asks Cuts before doing
 * anything; true becomes -1 with errno already set. Descriptor calls get their path from paths_,
 * which Open and Openat fill through Remember and Close empties. Cuts weighs a one-time cut from
 * Arm and a lasting fault from Hold, after putting calls of different threads in order. PathOf and
 * Cuts take lock_ themselves, so they must be called without it.
 */
#include "store_cut_os.h"

#include <fcntl.h>

#include <cerrno>

namespace transactions_test {

// The constructing thread becomes armer_, whichever thread calls Arm later, so build the object on
// the thread whose fsync is to be counted first.
StoreCutOs::StoreCutOs(std::string root)
    : root_(std::move(root)), armer_(std::this_thread::get_id()) {}

StoreCutOs::Aside::Aside(StoreCutOs& os) : os_(os) {
  std::lock_guard<std::mutex> hold(os_.lock_);
  ++os_.aside_;
}

StoreCutOs::Aside::~Aside() {
  std::lock_guard<std::mutex> hold(os_.lock_);
  --os_.aside_;
}

// Remembering calls_ lets at count from this moment: with 7 calls made and at 2, the ninth call
// gives n = 9 - 7 = 2 and is cut. failures_ is not reset, so Failed keeps adding up over several
// armings.
void StoreCutOs::Arm(Cut cut, uint64_t at, int error) {
  std::lock_guard<std::mutex> hold(lock_);
  cut_ = cut;
  at_ = at;
  armedAt_ = calls_;
  cutError_ = error;
  cutCall_.clear();
}

void StoreCutOs::Hold(const Lasting& fault) {
  std::lock_guard<std::mutex> hold(lock_);
  holding_ = true;
  held_ = fault;
  heldCalls_ = 0;
}

void StoreCutOs::Lift() {
  std::lock_guard<std::mutex> hold(lock_);
  holding_ = false;
}

bool StoreCutOs::Holding() const {
  std::lock_guard<std::mutex> hold(lock_);
  return holding_;
}

StoreCutOs::Failures StoreCutOs::Failed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failures_;
}

std::string StoreCutOs::CutCall() const {
  std::lock_guard<std::mutex> hold(lock_);
  return cutCall_;
}

bool StoreCutOs::CutHit() const {
  std::lock_guard<std::mutex> hold(lock_);
  return !cutCall_.empty();
}

uint64_t StoreCutOs::MutatingCalls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

uint64_t StoreCutOs::BytesRead() const {
  std::lock_guard<std::mutex> hold(lock_);
  return bytesRead_;
}

// With root "/a/db", "/a/db/1" is under it, but "/a/db" and "/a/db2" are not. The size test comes
// first so that indexing at the root's length stays inside path. The match is textual: nothing is
// normalized.
bool StoreCutOs::Under(const std::string& path) const {
  return path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 &&
         path[root_.size()] == '/';
}

std::string StoreCutOs::PathOf(int fd) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = paths_.find(fd);
  return it == paths_.end() ? std::string() : it->second;
}

std::string StoreCutOs::PathAt(int dirFd, const char* name) {
  if (name == nullptr) return std::string();
  // An absolute name ignores dirFd, as in the POSIX calls. An unknown directory gives "", which
  // Under refuses, so such a call is neither counted nor cut.
  if (name[0] == '/' || dirFd == AT_FDCWD) return name;
  const std::string dir = PathOf(dirFd);
  return dir.empty() ? std::string() : dir + "/" + name;
}

void StoreCutOs::Remember(int fd, const std::string& path) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  // The root itself is kept, though Under excludes it, so that names relative to its descriptor
  // resolve. The erase drops a stale path when a descriptor number is reused for a file outside.
  if (Under(path) || path == root_)
    paths_[fd] = path;
  else
    paths_.erase(fd);
}

bool StoreCutOs::Cuts(const char* call, const std::string& path) {
  if (!Under(path)) return false;
  std::unique_lock<std::mutex> hold(lock_);
  if (aside_ > 0) return false;
  const bool sync = std::string(call) == "fsync";
  // The wait releases lock_, so the armer can get in and count its fsync. After a timeout the call
  // simply goes on. Clearing the flag lets one fsync admit one foreign call.
  if (std::this_thread::get_id() != armer_) {
    (void)synced_.wait_for(hold, kSyncOrderLimit, [this] { return armerSynced_; });
    armerSynced_ = false;
  } else {
    armerSynced_ = sync;
    if (sync) synced_.notify_all();
  }
  const uint64_t n = ++calls_ - armedAt_;
  bool fails = false;
  int error = cutError_;
  // With at 3, kFailOne fails call 3 alone, while kStop fails 3, 4, 5 and so on.
  if (cut_ == Cut::kFailOne) fails = n == at_;
  if (cut_ == Cut::kStop) fails = n >= at_;
  if (fails && cutCall_.empty()) cutCall_ = std::string(call) + " " + path;
  if (fails && cut_ == Cut::kStop) ++failures_.stopped;
  // A call already cut still uses up a place in the held span but keeps the cut's error. With from
  // 2 and count 3, matching calls 2, 3 and 4 fail and 5 passes.
  if (holding_ && (held_.kinds.empty() || held_.kinds.count(call) > 0)) {
    const uint64_t m = ++heldCalls_;
    if (!fails && m >= held_.from && (held_.count == 0 || m < held_.from + held_.count)) {
      fails = true;
      error = held_.error;
    }
  }
  if (!fails) return false;
  ++failures_.all;
  if (std::string(call) != "unlink" && std::string(call) != "rmdir") ++failures_.besidesRemovals;
  failures_.last = std::string(call) + " " + path;
  // Set last, since building the strings above may allocate and change errno.
  errno = error;
  return true;
}

int StoreCutOs::Open(const char* path, int flags, mode_t mode) {
  // Asked before the real open, so a cut call neither creates nor truncates the file.
  if ((flags & (O_CREAT | O_TRUNC)) != 0 && Cuts("create", path)) return -1;
  const int fd = FXPosixOs::Open(path, flags, mode);
  Remember(fd, path);
  return fd;
}

int StoreCutOs::Openat(int dirFd, const char* name, int flags, mode_t mode) {
  const std::string path = PathAt(dirFd, name);
  if ((flags & (O_CREAT | O_TRUNC)) != 0 && Cuts("create", path)) return -1;
  const int fd = FXPosixOs::Openat(dirFd, name, flags, mode);
  Remember(fd, path);
  return fd;
}

int StoreCutOs::Close(int fd) {
  {
    // Erased before the real close: once closed, the number may go to another thread's open, whose
    // new entry a later erase would remove.
    std::lock_guard<std::mutex> hold(lock_);
    paths_.erase(fd);
  }
  return FXPosixOs::Close(fd);
}

ssize_t StoreCutOs::Read(int fd, void* buffer, size_t len) {
  const ssize_t got = FXPosixOs::Read(fd, buffer, len);
  if (got > 0 && !PathOf(fd).empty()) {
    std::lock_guard<std::mutex> hold(lock_);
    if (aside_ == 0) bytesRead_ += static_cast<uint64_t>(got);
  }
  return got;
}

ssize_t StoreCutOs::Write(int fd, const void* buffer, size_t len) {
  return Cuts("write", PathOf(fd)) ? -1 : FXPosixOs::Write(fd, buffer, len);
}

int StoreCutOs::Fsync(int fd) { return Cuts("fsync", PathOf(fd)) ? -1 : 0; }

int StoreCutOs::Syncfs(int fd) { return Cuts("syncfs", PathOf(fd)) ? -1 : 0; }

int StoreCutOs::Ftruncate(int fd, off_t length) {
  return Cuts("ftruncate", PathOf(fd)) ? -1 : FXPosixOs::Ftruncate(fd, length);
}

int StoreCutOs::Unlinkat(int dirFd, const char* name, int flags) {
  const char* call = (flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink";
  return Cuts(call, PathAt(dirFd, name)) ? -1 : FXPosixOs::Unlinkat(dirFd, name, flags);
}

int StoreCutOs::Renameat2(int fromDirFd, const char* from, int toDirFd, const char* to,
                          unsigned int flags) {
  // The destination alone decides whether a rename or link counts; the source path is not looked
  // at.
  return Cuts("rename", PathAt(toDirFd, to))
             ? -1
             : FXPosixOs::Renameat2(fromDirFd, from, toDirFd, to, flags);
}

int StoreCutOs::Renameat(int fromDirFd, const char* from, int toDirFd, const char* to) {
  return Cuts("rename", PathAt(toDirFd, to)) ? -1
                                             : FXPosixOs::Renameat(fromDirFd, from, toDirFd, to);
}

int StoreCutOs::Linkat(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) {
  return Cuts("link", PathAt(toDirFd, to)) ? -1
                                           : FXPosixOs::Linkat(fromDirFd, from, toDirFd, to, flags);
}

int StoreCutOs::Mkdirat(int dirFd, const char* name, mode_t mode) {
  return Cuts("mkdir", PathAt(dirFd, name)) ? -1 : FXPosixOs::Mkdirat(dirFd, name, mode);
}

int StoreCutOs::Unlink(const char* path) {
  return Cuts("unlink", path) ? -1 : FXPosixOs::Unlink(path);
}

int StoreCutOs::Rename(const char* from, const char* to) {
  return Cuts("rename", to) ? -1 : FXPosixOs::Rename(from, to);
}

int StoreCutOs::Mkdir(const char* path, mode_t mode) {
  return Cuts("mkdir", path) ? -1 : FXPosixOs::Mkdir(path, mode);
}

int StoreCutOs::Rmdir(const char* path) {
  return Cuts("rmdir", path) ? -1 : FXPosixOs::Rmdir(path);
}

}  // namespace transactions_test
