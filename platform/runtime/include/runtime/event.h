// Waitable events. TxEventH is the event itself; TxEvent owns one.
//
// An event is either manual-reset (stays set until reset(), every waiter
// passes) or auto-reset (each set() lets exactly one wait pass, then the
// event is clear again). Waits run on the process clock (runtime/clock.h).
// Any thread may set, reset or wait.
#pragma once

#include <condition_variable>
#include <mutex>
#include <new>

// A wait limit that never runs out.
inline constexpr unsigned long kTxWaitInfinite = 0xFFFFFFFFUL;

class TxEventH {
 public:
  explicit TxEventH(bool manualReset) : manualReset_(manualReset) {}
  TxEventH(const TxEventH&) = delete;
  TxEventH& operator=(const TxEventH&) = delete;

  // Waits up to limit milliseconds of clock time for the event to be set
  // (kTxWaitInfinite or more: no limit; 0: only looks). True when it was
  // set; an auto-reset event is cleared by the wait that sees it.
  bool wait(unsigned long limit);
  void set();
  void reset();

 private:
  const bool manualReset_;
  std::mutex mu_;  // guards signalled_
  std::condition_variable cv_;
  bool signalled_ = false;
};

class TxEvent {
 public:
  // manualReset: see TxEventH. Throws the C string
  // "Not enough memory to initialize TxEvent" when the event cannot be
  // allocated.
  explicit TxEvent(bool manualReset) : impl_(new (std::nothrow) TxEventH(manualReset)) {
    if (impl_ == nullptr) throw "Not enough memory to initialize TxEvent";
  }
  ~TxEvent() { delete impl_; }
  TxEvent(const TxEvent&) = delete;
  TxEvent& operator=(const TxEvent&) = delete;

  // limit in milliseconds; see TxEventH::wait.
  bool wait(unsigned long limit) { return impl_->wait(limit); }
  void set() { impl_->set(); }
  void reset() { impl_->reset(); }

 private:
  TxEventH* impl_;
};
