// Exclusive lock files between objects and between processes.
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "indexutils/idx_file_lock.h"
#include "testsupport/site_fixture.h"

namespace {

class IdxFileLockTest : public testsupport::SiteFixture {
 protected:
  std::string LockDir() const { return MachineDir() + "/IndexCache/Temp/IdxProcLocks"; }
};

// A child process that holds a lock until told to end, and ends without
// releasing it.
class LockHolder {
 public:
  // The child reports on held_ and waits on release_. It creates the lock after the fork, so the
  // lock belongs to the child alone. If a pipe or the fork fails, no child exists and WaitHeld()
  // returns false.
  LockHolder(const std::string& name, const std::string& dir) {
    if (::pipe(held_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      I2::Utils::IdxFileLock lock(name, dir);
      char reply = lock.lock() ? 'L' : 'F';
      if (::write(held_[1], &reply, 1) != 1) ::_exit(1);
      char go = 0;
      // The child blocks here with the lock held. It has its own copy of the write end, so it is
      // the byte sent by End() that wakes it, not a closed pipe. _exit then skips the lock's
      // destructor.
      if (::read(release_[0], &go, 1) != 1) ::_exit(1);
      ::_exit(0);  // the lock goes with the process
    }
  }
  ~LockHolder() { End(); }

  // True when the child took the lock.
  bool WaitHeld() {
    char reply = 0;
    return pid_ > 0 && ::read(held_[0], &reply, 1) == 1 && reply == 'L';
  }
  // Lets the child end and reaps it; its exit status.
  int End() {
    // The destructor calls End() again after a test has done so; the cleared pid_ makes that
    // second call return -1 without waiting or closing twice.
    if (pid_ <= 0) return -1;
    char go = 'g';
    ssize_t sent = ::write(release_[1], &go, 1);
    (void)sent;  // a child that already ended needs no word
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    for (int fd : {held_[0], held_[1], release_[0], release_[1]}) ::close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int held_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

TEST_F(IdxFileLockTest, OneHolderAtATimeWithinAProcess) {
  I2::Utils::IdxFileLock first("LogManager", LockDir());
  I2::Utils::IdxFileLock second("LogManager", LockDir());
  I2::Utils::IdxFileLock other("OtherService", LockDir());
  ASSERT_TRUE(first.lock());
  // Locking again through the holding object succeeds, while a second object with the same name is
  // refused even in the same process.
  EXPECT_TRUE(first.lock());
  EXPECT_FALSE(second.lock());
  EXPECT_TRUE(other.lock());
  first.unlock();
  EXPECT_TRUE(second.lock());
}

TEST_F(IdxFileLockTest, AnotherProcessHoldsItUntilItDies) {
  LockHolder holder("LogManager", LockDir());
  // Waiting for the child's report first ensures that the refusal below is due to a held lock and
  // not to timing.
  ASSERT_TRUE(holder.WaitHeld());
  I2::Utils::IdxFileLock mine("LogManager", LockDir());
  EXPECT_FALSE(mine.lock());
  EXPECT_EQ(holder.End(), 0);
  EXPECT_TRUE(mine.lock());

  // The roles are now reversed: mine holds the lock, so the child reports 'F'.
  LockHolder blocked("LogManager", LockDir());
  EXPECT_FALSE(blocked.WaitHeld());
}

TEST_F(IdxFileLockTest, HostileLockNamesAreRefused) {
  for (const std::string name : {"", "..", "../LogManager", "a/b"}) {
    I2::Utils::IdxFileLock lock(name, LockDir());
    EXPECT_FALSE(lock.lock()) << name;
  }
}

TEST_F(IdxFileLockTest, ProcessLockIsTakenOncePerMachine) {
  std::unique_ptr<I2::Utils::IdxFileLock> held(I2::Utils::GetProcessLock("LogManager", ""));
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->isLocked());
  // The empty name and this machine's client name lead to one lock, so the second request gets
  // null.
  EXPECT_EQ(I2::Utils::GetProcessLock("LogManager", ClientName()), nullptr);
  EXPECT_EQ(I2::Utils::GetProcessLock("LogManager", "../x"), nullptr);
  // The caller owns the returned lock, and destroying it frees the name for the next request.
  held.reset();
  std::unique_ptr<I2::Utils::IdxFileLock> again(I2::Utils::GetProcessLock("LogManager", ""));
  EXPECT_NE(again, nullptr);
}

TEST_F(IdxFileLockTest, RegistrationFollowsThePlatformSetting) {
  EXPECT_FALSE(I2::Utils::ShouldRegisterIndexingActivity());
  SetMachineRegistry("Platform", "RegisterIndexingActivity", "yes");
  EXPECT_TRUE(I2::Utils::ShouldRegisterIndexingActivity());
}

}  // namespace
