// The deadline watch of the reconstruction tasks and the failure notices of
// the tasks it gives up: sent at once, or kept until a server of the
// database is seen.
#include <algorithm>
#include <system_error>

#include "common/logging.h"
#include "fetch/log_fetcher.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"

namespace I2 {

LogFetcher::~LogFetcher() { StopDeadlineWatch(); }

void LogFetcher::DropGivenUpLocked(const std::string& key) {
  Utils::DbgLogger log;
  for (auto it = givenUp_.begin(); it != givenUp_.end();) {
    if (it->key != key || it->sending) {
      ++it;
      continue;
    }
    LM_LOG(log, 0,
           " Reconstruction of DB [%s] recon Task Id [%u] given up: failure notice for job [%llu] "
           "dropped, the database was asked for again",
           it->task.dbName.c_str(), it->task.reconTaskId,
           static_cast<unsigned long long>(it->jobId));
    it = givenUp_.erase(it);
  }
}

bool LogFetcher::HasGivenUpNotices() {
  TxCriticalSectionLock guard(&tasksLock_);
  return !givenUp_.empty();
}

bool LogFetcher::TryGivenUp(const GivenUp& given, bool lookNow, std::string& listener) {
  Utils::DbgLogger log;
  const LogFetchAndPushTask_t& task = given.task;
  listener = given.listener;
  if (given.kept) {
    // Tried again only once a server of the database listens that the
    // failed send did not meet (or the service was told to look again).
    std::string now;
    CZuError looked =
        Utils::DbToIdxSrvrSessionCache::Instance()->ServerListener(given.key, task.engineType, now);
    if (looked.IsError() || now.empty() || (now == given.listener && !lookNow)) return false;
  }
  std::string server;
  const CZuError sent = SendFailureNotice(task.dbGroup, task.dbName, task.engineType, nullptr,
                                          given.jobId, false, server);
  if (!sent.IsError()) {
    LM_LOG(log, 0,
           " Reconstruction of DB [%s] recon Task Id [%u] given up: failure notice for job [%llu] "
           "sent to Index Server [%s]",
           task.dbName.c_str(), task.reconTaskId, static_cast<unsigned long long>(given.jobId),
           server.c_str());
    return true;
  }
  LM_LOG(log, -1,
         "Failed to send notification to Index Server that Reconstruction task has failed. "
         "Error [%s]",
         sent.AsString().c_str());
  if (!given.kept) {
    LM_LOG(log, 0,
           " Reconstruction of DB [%s] recon Task Id [%u] given up: failure notice for job [%llu] "
           "kept until a server of the database is seen",
           task.dbName.c_str(), task.reconTaskId, static_cast<unsigned long long>(given.jobId));
  }
  // What the failed send met; a look that fails finds no listener.
  (void)Utils::DbToIdxSrvrSessionCache::Instance()->ServerListener(given.key, task.engineType,
                                                                   listener);
  return false;
}

void LogFetcher::SendGivenUpNotices() {
  uint64_t pass = 0;
  {
    TxCriticalSectionLock guard(&tasksLock_);
    pass = ++passes_;
  }
  for (;;) {
    const runtime::TimePoint now = runtime::GetClock().Now();
    GivenUp given;
    std::list<GivenUp>::iterator entry;
    {
      TxCriticalSectionLock guard(&tasksLock_);
      entry = std::find_if(givenUp_.begin(), givenUp_.end(), [&](const GivenUp& g) {
        return !g.sending && g.pass != pass && (!g.kept || g.lookNow || now >= g.nextLook);
      });
      if (entry == givenUp_.end()) return;
      entry->sending = true;
      entry->pass = pass;
      given = *entry;
      // A wake while it is tried is kept for the next pass.
      entry->lookNow = false;
    }
    std::string listener;
    // A database asked for again since is not told of the old rebuild's end.
    bool askedAgain = false;
    {
      TxCriticalSectionLock guard(&tasksLock_);
      askedAgain = m_tasks.count(given.key) != 0;
    }
    const bool done = askedAgain || TryGivenUp(given, given.lookNow, listener);
    TxCriticalSectionLock guard(&tasksLock_);
    entry->sending = false;
    if (done || m_tasks.count(given.key) != 0) {
      givenUp_.erase(entry);
      continue;
    }
    entry->kept = true;
    entry->listener = listener;
    entry->nextLook = now + kServerLookInterval;
  }
}

void LogFetcher::ServerMayHaveChanged(const std::string& key) {
  bool kept = false;
  {
    TxCriticalSectionLock guard(&tasksLock_);
    for (GivenUp& given : givenUp_) {
      if (given.key != key) continue;
      given.lookNow = true;
      kept = true;
    }
  }
  if (kept) WakeDeadlineWatch();
}

void LogFetcher::WakeDeadlineWatch() {
  {
    std::lock_guard<std::mutex> guard(waitMutex_);
    watchWoken_ = true;
  }
  waitCv_.notify_all();
}

void LogFetcher::StartDeadlineWatch(Utils::QuitFlagChecker_t quit) {
  if (watch_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(waitMutex_);
    watchStop_ = false;
  }
  try {
    watch_ = std::thread(&LogFetcher::WatchDeadlines, this, quit);
  } catch (const std::system_error& failure) {
    Utils::DbgLogger log;
    LM_LOG(log, -1, "Cannot start the deadline watch of reconstruction tasks: %s",
           failure.what());
  }
}

void LogFetcher::StopDeadlineWatch() {
  {
    std::lock_guard<std::mutex> guard(waitMutex_);
    watchStop_ = true;
  }
  waitCv_.notify_all();
  if (watch_.joinable()) watch_.join();
}

void LogFetcher::WatchDeadlines(Utils::QuitFlagChecker_t quit) {
  std::unique_lock<std::mutex> lock(waitMutex_);
  while (!watchStop_ && !shutdown_.load() && !quit.ShouldQuit()) {
    watchWoken_ = false;
    lock.unlock();
    // The next deadline or look, and a look at the quit flag at least
    // every kServerLookInterval. A deadline set meanwhile wakes the watch.
    runtime::TimePoint next = runtime::GetClock().Now() + kServerLookInterval;
    {
      TxCriticalSectionLock guard(&tasksLock_);
      next = std::min(next, GiveUpOverdueLocked(runtime::GetClock().Now(), false));
    }
    SendGivenUpNotices();
    {
      TxCriticalSectionLock guard(&tasksLock_);
      for (const GivenUp& given : givenUp_)
        if (given.kept) next = std::min(next, given.nextLook);
    }
    lock.lock();
    runtime::GetClock().WaitUntil(lock, waitCv_, next, [this] {
      return watchStop_ || watchWoken_ || shutdown_.load();
    });
  }
}

}  // namespace I2
