/*
 * Gives the process one replaceable clock: the free functions at the end ask the installed clock,
 * or the real one when none is installed. The real clock derives its time from the steady clock
 * through a base point and a scale, while the manual clock moves only in Advance. Both run waits
 * against clock time, with the caller's mutex held on entry and on return. Deadlines saturate at
 * kNoDeadline, and waits made outside the clock get bounded slices after which they look at it
 * again.
 */
#include "runtime/clock.h"

#include <algorithm>

namespace runtime {

namespace {

// Longest single blocking call; keeps relative waits far from overflow.
constexpr Duration kMaxSlice = std::chrono::hours(1);
// Polling slice of outside waits when the clock cannot tell the real time
// left (a manual clock moves only when a test advances it).
constexpr Duration kPollSlice = std::chrono::milliseconds(20);

// Calendar time a manual clock shows at its start (2024-01-01 00:00:00 UTC).
constexpr std::chrono::seconds kManualWallEpoch{1704067200};
// Clock time of a manual clock at its start: far from zero, so that
// deadlines computed before the start never underflow.
constexpr Duration kManualStart = std::chrono::hours(24);

std::atomic<Clock*> g_installed{nullptr};

// A zero or negative duration gives t itself, a deadline already reached. The check compares d
// with the room left before kNoDeadline, because adding first could overflow.
TimePoint SaturatingAdd(TimePoint t, Duration d) {
  if (d <= Duration::zero()) return t;
  if (d >= kNoDeadline - t) return kNoDeadline;
  return t + d;
}

}  // namespace

void Clock::SleepFor(Duration d) {
  if (d <= Duration::zero()) return;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  WaitUntil(lock, cv, SaturatingAdd(Now(), d), [] { return false; });
}

// RealClock ------------------------------------------------------------------

RealClock::RealClock() {
  TimePoint now = std::chrono::steady_clock::now();
  base_ = Base{now, now, 1.0};
  wallAtStart_ = std::chrono::system_clock::now();
  virtAtStart_ = now;
}

// Copies the three values under one lock, so a reader never pairs the base point of one scale with
// another scale.
RealClock::Base RealClock::Snapshot() const {
  std::lock_guard<std::mutex> guard(mu_);
  return base_;
}

TimePoint RealClock::Now() const {
  Base b = Snapshot();
  Duration real = std::chrono::steady_clock::now() - b.real;
  // Clock time is real time divided by the scale: at scale 0.5, 10 real seconds advance the clock
  // by 20 seconds.
  return b.virt + Duration(static_cast<Duration::rep>(static_cast<double>(real.count()) / b.scale));
}

// Calendar time is the start reading plus elapsed clock time and the offset, so it follows the
// scale and ignores later changes to the system's calendar clock.
std::chrono::system_clock::time_point RealClock::WallNow() const {
  return wallAtStart_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             Now() - virtAtStart_ + Duration(wallOffset_.load()));
}

void RealClock::SetWallOffset(Duration offset) { wallOffset_.store(offset.count()); }

Duration RealClock::RealTimeUntil(TimePoint deadline) const {
  if (deadline == kNoDeadline) return Duration::max();
  Base b = Snapshot();
  TimePoint realNow = std::chrono::steady_clock::now();
  TimePoint virtNow =
      b.virt + Duration(static_cast<Duration::rep>(
                   static_cast<double>((realNow - b.real).count()) / b.scale));
  if (deadline <= virtNow) return Duration::zero();
  // Converts back to real time by multiplying: 20 clock seconds at scale 0.5 are 10 real seconds.
  // The range check must come before the cast, since converting an out-of-range double to an
  // integer is undefined.
  double left = static_cast<double>((deadline - virtNow).count()) * b.scale;
  if (left >= static_cast<double>(Duration::max().count())) return Duration::max();
  // At least one tick, because a fraction cut to zero would look like an expired deadline.
  return Duration(std::max<Duration::rep>(1, static_cast<Duration::rep>(left)));
}

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& ready) {
  while (!ready()) {
    if (deadline == kNoDeadline) {
      cv.wait(lock);
      continue;
    }
    // Recomputed on each pass, so a scale change takes effect at the next wake-up, about kMaxSlice
    // later at most; SetTimeScale itself wakes no waiter.
    Duration left = RealTimeUntil(deadline);
    if (left <= Duration::zero()) return ready();
    cv.wait_for(lock, std::min(left, kMaxSlice));
  }
  return true;
}

void RealClock::SetTimeScale(double scale) {
  // Written this way round so that NaN is refused along with zero and negative scales.
  if (!(scale > 0)) return;
  std::lock_guard<std::mutex> guard(mu_);
  TimePoint realNow = std::chrono::steady_clock::now();
  TimePoint virtNow =
      base_.virt + Duration(static_cast<Duration::rep>(
                       static_cast<double>((realNow - base_.real).count()) / base_.scale));
  // Restarting from the present point keeps clock time continuous; changing only the scale would
  // reinterpret the time already passed and make the clock jump, even backwards.
  base_ = Base{realNow, virtNow, scale};
}

double RealClock::TimeScale() const { return Snapshot().scale; }

// ManualClock ----------------------------------------------------------------

ManualClock::ManualClock() : nowNs_(kManualStart.count()) {}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() const { return TimePoint(Duration(nowNs_.load())); }

void ManualClock::SetWallNow(std::chrono::system_clock::time_point wall) {
  // The old shift must be cleared first, because WallNow includes it and the new shift is measured
  // from the unshifted time.
  wallShiftNs_.store(0);
  const auto current = WallNow();
  wallShiftNs_.store(std::chrono::duration_cast<Duration>(wall - current).count());
}

std::chrono::system_clock::time_point ManualClock::WallNow() const {
  Duration elapsed = Now() - TimePoint(kManualStart) + Duration(wallShiftNs_.load());
  return std::chrono::system_clock::time_point(kManualWallEpoch) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
}

Duration ManualClock::RealTimeUntil(TimePoint deadline) const {
  return deadline <= Now() ? Duration::zero() : Duration::max();
}

ManualClock::WaiterList::iterator ManualClock::Register(const Waiter& w) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = waiters_.insert(waiters_.end(), w);
  waitersCv_.notify_all();
  return it;
}

void ManualClock::Unregister(WaiterList::iterator it) {
  std::lock_guard<std::mutex> guard(mu_);
  waiters_.erase(it);
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint deadline, const std::function<bool()>& ready) {
  // The waiter's mutex is released around (un)registration so that the
  // clock's lock is never taken while it is held (Advance takes them in the
  // other order). Advance notifies under the waiter's mutex after moving the
  // time, so a check of Now() under that mutex cannot miss the wake-up.
  for (;;) {
    if (ready()) return true;
    if (Now() >= deadline) return false;
    lock.unlock();
    auto it = Register(Waiter{&cv, lock.mutex(), deadline});
    lock.lock();
    while (!ready() && Now() < deadline) cv.wait(lock);
    lock.unlock();
    Unregister(it);
    lock.lock();
  }
}

void ManualClock::Advance(Duration d) {
  std::lock_guard<std::mutex> guard(mu_);
  // A negative step counts as zero, so time never runs backwards, yet waiters already due are
  // still notified.
  nowNs_.fetch_add(std::max(d, Duration::zero()).count());
  TimePoint now = Now();
  for (Waiter& w : waiters_) {
    if (w.deadline > now) continue;
    std::lock_guard<std::mutex> waiterGuard(*w.mu);
    w.cv->notify_all();
  }
}

size_t ManualClock::Waiters() const {
  std::lock_guard<std::mutex> guard(mu_);
  const TimePoint now = Now();
  return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                           [&](const Waiter& w) { return w.deadline > now; }));
}

bool ManualClock::WaitForWaiters(size_t n, std::chrono::milliseconds realLimit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return waitersCv_.wait_for(lock, realLimit, [&] { return waiters_.size() >= n; });
}

// Process clock ----------------------------------------------------------------

RealClock& GetRealClock() {
  // Never destroyed: pool threads may still read the clock during exit.
  static RealClock* clock = new RealClock();
  return *clock;
}

Clock& GetClock() {
  Clock* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : GetRealClock();
}

void SetClock(Clock* clock) { g_installed.store(clock, std::memory_order_release); }

void SetTimeScale(double scale) { GetRealClock().SetTimeScale(scale); }

void SetWallClockOffset(Duration offset) { GetRealClock().SetWallOffset(offset); }

TimePoint DeadlineAfter(Duration d) { return SaturatingAdd(GetClock().Now(), d); }

// A clock faster than real time shortens waits, so the floor is converted to clock time: 100 ms
// real at scale 0.1 needs 1000 ms of clock time. Scales of 1 and above, and an installed clock,
// leave d unchanged.
Duration AtLeastReal(Duration d, Duration realFloor) {
  RealClock& real = GetRealClock();
  if (&GetClock() == &real) {
    const double scale = real.TimeScale();
    if (scale > 0 && scale < 1) {
      const auto floor = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double, Duration::period>(realFloor.count() / scale));
      d = std::max(d, floor);
    }
  }
  return d;
}

TimePoint DeadlineAfterAtLeastReal(Duration d, Duration realFloor) {
  return DeadlineAfter(AtLeastReal(d, realFloor));
}

void SleepFor(Duration d) { GetClock().SleepFor(d); }

// Zero means the deadline has passed; otherwise the caller waits at most this long and asks again,
// so 3 hours left on the real clock at scale 1 give a slice of 1 hour.
Duration ExternalWaitSlice(TimePoint deadline) {
  if (deadline == kNoDeadline) return kMaxSlice;
  Duration left = GetClock().RealTimeUntil(deadline);
  if (left <= Duration::zero()) return Duration::zero();
  if (left == Duration::max()) return kPollSlice;
  return std::min(left, kMaxSlice);
}

}  // namespace runtime

void ZUSLEEP_InTeRnAl(unsigned int milliseconds) {
  runtime::SleepFor(std::chrono::milliseconds(milliseconds));
}
