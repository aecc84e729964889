// StoreCutOs: a test OS (install it with FXOsOverride) for the histories of
// the live-update store. It makes the real POSIX calls, counts the mutating
// calls on paths under its root (a create, write, fsync, syncfs, ftruncate,
// rename, link, mkdir, rmdir, unlink) and the bytes read from files under
// it, and can cut the store at the k-th mutating call: fail that call alone
// (with the error given: EIO, ENOSPC, EACCES) and let the code go on, or
// stop there, failing it and every later mutating call under the root
// without effect, as a process that died at that call. A fault that lasts
// (Hold) fails the calls of the kinds it names, a span of them or every one
// until it is lifted, while the process lives on. Fsyncs are counted, not
// made: a process that dies leaves what it wrote in the page cache.
// The two fsyncs of an append run at once (one on the foundation's sync
// thread); a call from another thread waits, at most kSyncOrderLimit,
// until the arming thread's last call counted is an fsync, so that a
// history's calls are counted in the same order at every run.
// Threads: any. Lock: lock_ (a leaf) guards the descriptors, the counts, the
// cut and the fault held; no real call is made under it.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "foundation/os.h"

namespace transactions_test {

class StoreCutOs : public FXPosixOs {
 public:
  enum class Cut { kNone, kFailOne, kStop };
  static constexpr std::chrono::seconds kSyncOrderLimit{2};

  // A fault that lasts: the mutating calls under the root of the kinds
  // named (every kind when none is), counted from when it is held, fail with
  // error from the from-th (1 based) on, count of them (0: every one until
  // it is lifted).
  struct Lasting {
    std::set<std::string> kinds;  // "create", "write", "fsync", "rename", "unlink", "rmdir", ...
    int error = 0;
    uint64_t from = 1;
    uint64_t count = 0;
  };
  // The calls that failed so far: all of them, those that were not
  // removals (unlink, rmdir), those a stop failed, and the last one.
  struct Failures {
    uint64_t all = 0;
    uint64_t besidesRemovals = 0;
    uint64_t stopped = 0;
    std::string last;  // "<call> <path>"
  };

  // While one lives, calls under the root are neither counted nor cut: the
  // test lays or archives files as another program would.
  class Aside {
   public:
    explicit Aside(StoreCutOs& os);
    ~Aside();
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;

   private:
    StoreCutOs& os_;
  };

  explicit StoreCutOs(std::string root);

  // From the next mutating call under the root on, the at-th (1 based) is
  // cut as cut says, failing with error; kNone disarms.
  void Arm(Cut cut, uint64_t at, int error = EIO);
  // What the cut hit: "" when no call was cut, else "<call> <path>".
  std::string CutCall() const;
  bool CutHit() const;
  // Holds fault in place of the one held before; Lift ends it.
  void Hold(const Lasting& fault);
  void Lift();
  bool Holding() const;
  Failures Failed() const;
  uint64_t MutatingCalls() const;
  uint64_t BytesRead() const;

  int Open(const char* path, int flags, mode_t mode) override;
  int Openat(int dirFd, const char* name, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t Read(int fd, void* buffer, size_t len) override;
  ssize_t Write(int fd, const void* buffer, size_t len) override;
  int Fsync(int fd) override;
  int Syncfs(int fd) override;
  int Ftruncate(int fd, off_t length) override;
  int Unlinkat(int dirFd, const char* name, int flags) override;
  int Renameat2(int fromDirFd, const char* from, int toDirFd, const char* to,
                unsigned int flags) override;
  int Renameat(int fromDirFd, const char* from, int toDirFd, const char* to) override;
  int Linkat(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) override;
  int Mkdirat(int dirFd, const char* name, mode_t mode) override;
  int Unlink(const char* path) override;
  int Rename(const char* from, const char* to) override;
  int Mkdir(const char* path, mode_t mode) override;
  int Rmdir(const char* path) override;

 private:
  // The path name names relative to dirFd ("" when unknown).
  std::string PathAt(int dirFd, const char* name);
  std::string PathOf(int fd);
  bool Under(const std::string& path) const;
  // Counts a mutating call on path; true when it is to fail (errno set).
  bool Cuts(const char* call, const std::string& path);
  void Remember(int fd, const std::string& path);

  const std::string root_;
  const std::thread::id armer_;
  mutable std::mutex lock_;
  std::condition_variable synced_;
  std::map<int, std::string> paths_;  // guards: lock_; open descriptor -> path
  uint64_t calls_ = 0;                // guards: lock_; mutating calls under the root
  uint64_t bytesRead_ = 0;            // guards: lock_
  Cut cut_ = Cut::kNone;              // guards: lock_
  uint64_t at_ = 0;                   // guards: lock_; the call cut, counted from armedAt_
  uint64_t armedAt_ = 0;              // guards: lock_
  int cutError_ = 0;                  // guards: lock_
  std::string cutCall_;               // guards: lock_
  bool holding_ = false;              // guards: lock_
  Lasting held_;                      // guards: lock_
  uint64_t heldCalls_ = 0;            // guards: lock_; calls of its kinds since it was held
  Failures failures_;                 // guards: lock_
  int aside_ = 0;                     // guards: lock_; the Asides alive
  bool armerSynced_ = false;  // guards: lock_; the arming thread's last call counted was an fsync
};

}  // namespace transactions_test
