// The clock seam: one process-wide clock through which every sleep, wait
// limit and elapsed-time read of the platform and the system goes.
//
// RealClock follows the machine's steady clock, optionally sped up by a time
// scale (SetTimeScale(0.001) lets a 600 s wait end after 0.6 s of real time).
// ManualClock only moves when a test calls Advance, which wakes every waiter
// whose deadline has passed; WaitForWaiters lets a test block until a number
// of threads are parked on the clock, so no test needs real sleeping.
//
// Threads: every call is safe from any thread. The installed clock must
// outlive every thread that uses it (tests install one per fixture and join
// their threads before removing it).
// Lock order: ManualClock::Advance takes the clock's waiter lock, then each
// due waiter's mutex; a wait releases its mutex before it takes the waiter
// lock. RealClock's scale lock is a leaf. A thread must therefore not hold
// one mutex that others wait on through the clock while it waits on another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace runtime {

using Duration = std::chrono::steady_clock::duration;
// Clock time: the steady clock's time points. Only differences matter.
using TimePoint = std::chrono::steady_clock::time_point;
// A deadline that never passes.
inline constexpr TimePoint kNoDeadline = TimePoint::max();

class Clock {
 public:
  virtual ~Clock() = default;

  // Clock time, for deadlines and elapsed-time reads.
  virtual TimePoint Now() const = 0;
  // Calendar time, for log lines and time stamps.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;

  // Waits on cv until ready() is true or deadline has passed; lock (on cv's
  // mutex) is held on entry and on return, and ready() is called with it
  // held. The wait may release and retake the lock more than once. Returns
  // ready() as last seen under the lock. Every notify of cv must be made
  // after changing what ready() reads under the same mutex.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline, const std::function<bool()>& ready) = 0;

  // Real time left until deadline, for waits on things outside this process
  // (named semaphores, child processes) that cannot be woken by the clock:
  // they block in slices no longer than this and check the clock between
  // slices. Duration::max() when the clock alone cannot tell.
  virtual Duration RealTimeUntil(TimePoint deadline) const = 0;

  // Blocks the calling thread for d of clock time (nothing when d <= 0).
  void SleepFor(Duration d);
};

// The machine's clock with a time scale.
class RealClock : public Clock {
 public:
  RealClock();

  TimePoint Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& ready) override;
  Duration RealTimeUntil(TimePoint deadline) const override;

  // Real seconds per clock second: 1 is real time, 0.001 runs a thousand
  // times faster. Values <= 0 are ignored. Clock time stays continuous.
  void SetTimeScale(double scale);
  double TimeScale() const;
  // Calendar time runs this far ahead of the machine's (negative: behind);
  // clock time is not changed. For end-to-end runs that need files to look
  // old (their status-change times cannot be set back).
  void SetWallOffset(Duration offset);

 private:
  struct Base {
    TimePoint real;     // steady-clock reading at the last scale change
    TimePoint virt;     // clock time at that moment
    double scale;
  };
  Base Snapshot() const;

  mutable std::mutex mu_;  // guards base_
  Base base_;
  std::chrono::system_clock::time_point wallAtStart_;
  TimePoint virtAtStart_;
  std::atomic<Duration::rep> wallOffset_{0};
};

// A clock that stands still until Advance.
class ManualClock : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  TimePoint Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& ready) override;
  Duration RealTimeUntil(TimePoint deadline) const override;

  // Moves the clock forward and wakes every waiter whose deadline passed.
  void Advance(Duration d);
  // Calendar time reads wall from now on (and moves on with Advance); clock
  // time is not changed. Lets a test line calendar time up with file times
  // the machine gave.
  void SetWallNow(std::chrono::system_clock::time_point wall);
  // Threads currently parked in WaitUntil or SleepFor whose deadline is
  // still ahead (one an Advance woke is no longer counted, even before it
  // has left the clock, so a stepping loop does not step it twice).
  size_t Waiters() const;
  // Blocks until at least n threads are parked on this clock. The real-time
  // limit only guards a broken test from hanging; false when it ran out.
  bool WaitForWaiters(size_t n,
                      std::chrono::milliseconds realLimit = std::chrono::seconds(30)) const;

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mu;
    TimePoint deadline;
  };
  using WaiterList = std::list<Waiter>;
  WaiterList::iterator Register(const Waiter& w);
  void Unregister(WaiterList::iterator it);

  std::atomic<int64_t> nowNs_;  // clock time since the clock's epoch
  std::atomic<int64_t> wallShiftNs_{0};  // calendar time's shift from the fixed epoch
  mutable std::mutex mu_;       // guards waiters_
  mutable std::condition_variable waitersCv_;  // signalled when waiters_ grows
  WaiterList waiters_;
};

// The process-wide clock: the installed one, or the real clock.
Clock& GetClock();
// Installs a clock (not owned); nullptr restores the real clock.
void SetClock(Clock* clock);
// The process's real clock (to set its time scale).
RealClock& GetRealClock();
// Sets the real clock's time scale (see RealClock::SetTimeScale).
void SetTimeScale(double scale);
// Sets the real clock's calendar offset (see RealClock::SetWallOffset).
void SetWallClockOffset(Duration offset);

// Now() + d on the process clock, saturating at kNoDeadline.
TimePoint DeadlineAfter(Duration d);
// As DeadlineAfter, but on a sped-up real clock never less than realFloor of
// real time: for work whose cost is real CPU and network time (connection
// set-up, TLS handshakes), which a time scale must not squeeze into a limit
// a loaded machine misses. On other clocks it is DeadlineAfter(d).
TimePoint DeadlineAfterAtLeastReal(Duration d, Duration realFloor);
// The limit DeadlineAfterAtLeastReal counts from now: d, raised on a
// sped-up real clock to span realFloor of real time (for calls that take a
// limit rather than a deadline).
Duration AtLeastReal(Duration d, Duration realFloor);

// The condition wait of the process clock (see Clock::WaitUntil).
template <class Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               TimePoint deadline, Ready ready) {
  return GetClock().WaitUntil(lock, cv, deadline, std::function<bool()>(std::move(ready)));
}

// Sleeps for d of process clock time.
void SleepFor(Duration d);

// For waits on things outside this process (named semaphores, child
// processes), which the clock cannot wake: the real time to block in the
// next slice before checking again. Zero once deadline has passed; short
// polling slices on a manual clock.
Duration ExternalWaitSlice(TimePoint deadline);

}  // namespace runtime

// The platform's sleep, in milliseconds of process clock time.
void ZUSLEEP_InTeRnAl(unsigned int milliseconds);
