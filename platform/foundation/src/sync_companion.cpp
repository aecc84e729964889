/*
 * Passes one flush at a time to a detached thread. Start fills the job slot, Loop empties it,
 * flushes unlocked and stores the outcome, and Wait frees the companion for the next Start.
 */
#include "sync_companion.h"

#include <unistd.h>

#include <system_error>
#include <thread>

namespace fxos {

SyncCompanion* SyncCompanion::Make() {
  auto* companion = new SyncCompanion(::getpid());
  try {
    std::thread(&SyncCompanion::Loop, companion).detach();
  } catch (const std::system_error&) {
    delete companion;
    return nullptr;
  }
  return companion;
}

SyncCompanion* SyncCompanion::Get() {
  static SyncCompanion* const companion = Make();
  // A forked child inherits the pointer but not the thread, so a job started there would never
  // finish.
  if (companion == nullptr || companion->owner_ != ::getpid()) return nullptr;
  return companion;
}

bool SyncCompanion::Start(CZuFile& file, CZuError& result) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (busy_) return false;
    busy_ = true;
    done_ = false;
    file_ = &file;
    result_ = &result;
  }
  cv_.notify_all();
  return true;
}

void SyncCompanion::Wait() {
  std::unique_lock<std::mutex> hold(lock_);
  cv_.wait(hold, [this] { return done_; });
  busy_ = false;
}

void SyncCompanion::Loop() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    cv_.wait(hold, [this] { return file_ != nullptr; });
    CZuFile* file = file_;
    CZuError* result = result_;
    // Cleared on taking, or the next turn of the loop would run the same job again.
    file_ = nullptr;
    hold.unlock();
    CZuError flushed = file->Flush();
    hold.lock();
    *result = flushed;
    done_ = true;
    cv_.notify_all();
  }
}

}  // namespace fxos
