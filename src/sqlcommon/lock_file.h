// CLockFileBase: one open lock file beside a shared database. Open (creating
// the file, 0744 before the umask by default, close-on-exec; its tries, one
// second apart, also stop once the quit checker asks), Lock polls for
// a write lock every 200 ms of clock time (five polls per second of the
// limit, each after asking the quit checker, if one was set), then writes
// the owner text padded with blanks to 50 characters.
//
// The lock is an open-file-description lock (F_OFD_SETLK): it belongs to
// this object's descriptor, so two objects of one process (two threads)
// exclude each other, closing another descriptor of the same file releases
// nothing, and it conflicts with classic record locks of other processes
// (the SQL agent's). A thread that already holds the lock of a file through
// another object is refused at once ("already locked by this thread")
// instead of waiting out its limit.
// Ownership: the object owns its descriptor; the destructor unlocks and
// closes it. Threads: one thread uses an object at a time. Lock order: the
// process-wide holder table's mutex is a leaf, never held while polling.
#pragma once

#include <string>
#include <thread>

#include "foundation/error.h"
#include "runtime/quit_flag_checker.h"
#include "sqlcommon/sql_types.h"

class CLockFileBase {
 public:
  explicit CLockFileBase(const std::string& owner);
  virtual ~CLockFileBase();
  CLockFileBase(const CLockFileBase&) = delete;
  CLockFileBase& operator=(const CLockFileBase&) = delete;

  // Opens or creates path for reading and writing; up to attempts tries, one
  // second of clock time apart (also after the last), each after asking the
  // quit checker (0x80004004 once it asks to stop). mode 0: 0744.
  virtual CZuError Open(const std::string& path, int attempts, int mode);
  // Unlocks when locked, closes the descriptor.
  virtual CZuError Close();
  // The write lock within seconds (seconds x 5 polls), then the owner record.
  virtual CZuError Lock(sfTime_t seconds);
  virtual CZuError Unlock();
  // The whole file (left unchanged when empty or starting with a NUL byte).
  virtual CZuError Read(std::string& out) const;
  // data at the descriptor's current position.
  virtual CZuError Write(const std::string& data) const;
  virtual CZuError Truncate() const;
  // Polls for the lock of type (F_WRLCK) up to attempts times.
  virtual CZuError DoLocking(uint64_t type, sfTime_t attempts);

  void SetJobId(longlong_t id) { m_jobId = id; }
  // The tries of Open and the wait for the lock end, failed with 0x80004004,
  // once quit asks to stop (it is asked before each try and each poll).
  void SetQuitFlagChecker(const I2::Utils::QuitFlagChecker_t& quit) { m_quit = quit; }
  bool IsLocked() const { return m_locked; }

 protected:
  int m_fd = -1;
  bool m_opened = false;
  bool m_locked = false;
  longlong_t m_jobId = 0;
  std::string m_owner;
  std::thread::id m_lockedBy;  // the thread that took the lock
  I2::Utils::QuitFlagChecker_t m_quit;

 private:
  CZuError CloseImpl();
};

// The lock file of locality 1: the same behaviour as its base.
class TX1MinRPOLockFile : public CLockFileBase {
 public:
  explicit TX1MinRPOLockFile(const std::string& owner) : CLockFileBase(owner) {}
  ~TX1MinRPOLockFile() override;
  CZuError Unlock() override;
  CZuError DoLocking(uint64_t type, sfTime_t attempts) override;
};
