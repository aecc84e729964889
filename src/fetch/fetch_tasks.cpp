// The log fetcher's single object and its task table.
#include <pthread.h>

#include <algorithm>

#include "common/logging.h"
#include "fetch/log_fetcher.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"

// Holds the table of reconstruction tasks by database key and decides which job may be pushed
// next. A request registers its task, then reports each fetched job, which moves from the fetch
// queue to the ready queue; playback-done notices take jobs out again. Both paths end in
// AdvanceLocked, which hands out one job at a time or completes the task. The table is read and
// changed under tasksLock_, and results leave as copies, so that callers can talk to the index
// server with the lock released. Owner thread and server guid decide whether a caller may still
// act on a task.
TxCriticalSection logFetcherInstanceLock;

namespace I2 {

std::atomic<LogFetcher*> LogFetcher::m_Instance{nullptr};

namespace {

uint64_t ThisThread() { return static_cast<uint64_t>(pthread_self()); }

// The same id with flags 0x1 and 0x801 counts as two different jobs.
bool SameJob(const JobInfo_t& job, uint64_t jobId, uint32_t jobFlags) {
  return job.jobId == jobId && job.jobFlags == jobFlags;
}

// The task's fields without its queues: what a caller reads once the lock
// is left.
LogFetchAndPushTask_t FieldsOf(const LogFetchAndPushTask_t& task) {
  LogFetchAndPushTask_t fields = task;
  fields.fetchQueue.clear();
  fields.readyQueue.clear();
  return fields;
}

CZuError NotOurs(const FXCodeLocation& where) {
  return FXErrorUtil::ErrorErrNo(where, 22, "Guid in task object is not matching the expected guid");
}

}  // namespace

// The first load avoids the lock once the object exists; its acquire pairs with the release store
// below, so a thread that sees the pointer also sees the finished object. The second load is
// needed because another thread may have created the object while this one waited for the lock.
LogFetcher* LogFetcher::Instance() {
  LogFetcher* instance = m_Instance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  TxCriticalSectionLock guard(&logFetcherInstanceLock);
  instance = m_Instance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = new LogFetcher();
    m_Instance.store(instance, std::memory_order_release);
  }
  return instance;
}

// A task with another server guid or recon task id replaces the old one whole, queues included.
// With both the same, the requests merge: the new fetch queue and owner are taken over, while the
// ready queue, the job in playback and its deadline stay. The thread that owned the task before
// then fails the owner check at its next step. A merged fetch queue may name jobs that are already
// ready; AddReadyToPushJobToTask sorts those out.
CZuError LogFetcher::AddNewFetchLogsTask(const std::string& key,
                                         const LogFetchAndPushTask_t& task) {
  TxCriticalSectionLock guard(&tasksLock_);
  DropGivenUpLocked(key);
  auto it = m_tasks.find(key);
  if (it == m_tasks.end()) {
    it = m_tasks.emplace(key, task).first;
  } else if (it->second.serverGuid != task.serverGuid ||
             it->second.reconTaskId != task.reconTaskId) {
    it->second = task;
  } else {
    it->second.fetchQueue = task.fetchQueue;
    it->second.ownerThread = task.ownerThread;
  }
  return PrintFetchLogsTask(it->second);
}

// The caller must hold tasksLock_. With a ready queue of job 12 in playback and job 13 ready,
// nothing is handed out; once 12 has been erased, the next call hands out 13. When the task
// completes, the iterator is no longer valid on return.
void LogFetcher::AdvanceLocked(std::map<std::string, LogFetchAndPushTask_t>::iterator it,
                               FetchNextStep& next, bool mayComplete) {
  LogFetchAndPushTask_t& task = it->second;
  // The caller reads the task's fields as this step leaves them.
  auto fields = [&] { next.task = FieldsOf(task); };
  for (const JobInfo_t& job : task.readyQueue) {
    // One job of a database in playback at a time; a failed job waits
    // only for its notice to be sent.
    if (job.state == kJobPushing || job.state == kJobFailed) return fields();
  }
  for (JobInfo_t& job : task.readyQueue) {
    if (job.state == kJobReady) {
      job.state = kJobPushing;
      // No deadline runs while the push itself does; PushEnded sets it afterwards. Without this
      // reset, the deadline of the previous job could make the task count as overdue during a long
      // push.
      task.noticeDue = runtime::kNoDeadline;
      task.pushSession = 0;
      next.push = job;
      task.pushWhenReady = false;
      task.awaitingFirstPush = false;
      return fields();
    }
  }
  if (!task.fetchQueue.empty()) {
    if (!task.awaitingFirstPush) task.pushWhenReady = true;
    return fields();
  }
  // The copy must be taken before the erase below, which destroys the task it reads from.
  fields();
  if (!mayComplete) return;
  next.complete = true;
  m_tasks.erase(it);
}

CZuError LogFetcher::AddReadyToPushJobToTask(const std::string& key, JobInfo_t& jobToPush,
                                             const std::string& serverGuid, uint64_t jobId,
                                             uint32_t jobFlags, bool& taskStillOurs, bool failed) {
  TxCriticalSectionLock guard(&tasksLock_);
  auto it = m_tasks.find(key);
  if (it == m_tasks.end()) {
    taskStillOurs = false;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unable to find task object for database Identifier [%s]",
                                   key.c_str());
  }
  LogFetchAndPushTask_t& task = it->second;
  if (task.ownerThread != ThisThread() || task.serverGuid != serverGuid) {
    taskStillOurs = false;
    return NotOurs(FX_HERE);
  }
  // A job may be missing here, for instance because an unexpected playback notice dropped it. That
  // is no error: nothing is moved, and the queue still gets its chance to advance.
  for (auto job = task.fetchQueue.begin(); job != task.fetchQueue.end(); ++job) {
    if (!SameJob(*job, jobId, jobFlags)) continue;
    JobInfo_t moved = *job;
    task.fetchQueue.erase(job);
    bool queued = false;
    // After a merge the job may already be in the ready queue. It is then dropped from the fetch
    // queue only, so that it is not pushed twice.
    for (const JobInfo_t& ready : task.readyQueue) {
      queued = queued || (ready.jobId == moved.jobId && ready.hubgroupId == moved.hubgroupId &&
                          ready.jobFlags == moved.jobFlags);
    }
    if (!queued) {
      moved.state = failed ? kJobFailed : kJobReady;
      task.readyQueue.push_back(std::move(moved));
    }
    break;
  }
  FetchNextStep next;
  AdvanceLocked(it, next, false);
  // A failed job holds the queue until its notice is sent, so nothing
  // completes here.
  jobToPush = next.push;
  return CZuError::Success();
}

// Second half of a job failure, called once the server has the notice. The failed entry blocked
// AdvanceLocked until now; with it gone, next holds the job to push, or says that the task is
// complete.
CZuError LogFetcher::DropFailedJob(const std::string& key, const std::string& serverGuid,
                                   uint64_t jobId, uint32_t jobFlags, FetchNextStep& next) {
  TxCriticalSectionLock guard(&tasksLock_);
  auto it = m_tasks.find(key);
  if (it == m_tasks.end() || it->second.ownerThread != ThisThread() ||
      it->second.serverGuid != serverGuid)
    return NotOurs(FX_HERE);
  auto& ready = it->second.readyQueue;
  for (auto job = ready.begin(); job != ready.end(); ++job) {
    if (job->state == kJobFailed && SameJob(*job, jobId, jobFlags)) {
      ready.erase(job);
      break;
    }
  }
  AdvanceLocked(it, next);
  return CZuError::Success();
}

// A task that is gone or belongs to another request is no error here, since a playback notice may
// have completed it already. With jobs left in either queue nothing is done, and later notices
// carry the task on.
CZuError LogFetcher::EndRequest(const std::string& key, const std::string& serverGuid,
                                FetchNextStep& next) {
  TxCriticalSectionLock guard(&tasksLock_);
  auto it = m_tasks.find(key);
  if (it == m_tasks.end() || it->second.ownerThread != ThisThread() ||
      it->second.serverGuid != serverGuid)
    return CZuError::Success();
  if (it->second.fetchQueue.empty() && it->second.readyQueue.empty()) AdvanceLocked(it, next);
  return CZuError::Success();
}

// Starts the wait for the playback-done notice. The notice can arrive before the push call
// returns; the job is then no longer in playback, and no deadline is set for it.
void LogFetcher::PushEnded(const std::string& key, const std::string& serverGuid,
                           const JobInfo_t& job, uint64_t sessionId) {
  {
    TxCriticalSectionLock guard(&tasksLock_);
    auto it = m_tasks.find(key);
    if (it == m_tasks.end() || it->second.serverGuid != serverGuid) return;
    auto playing = std::find_if(
        it->second.readyQueue.begin(), it->second.readyQueue.end(), [&](const JobInfo_t& queued) {
          return queued.state == kJobPushing && SameJob(queued, job.jobId, job.jobFlags);
        });
    if (playing == it->second.readyQueue.end()) return;
    it->second.noticeDue = runtime::DeadlineAfter(kPlaybackNoticeWait);
    it->second.pushSession = sessionId;
  }
  // The deadline watch waits for this task's deadline from now on.
  WakeDeadlineWatch();
}

// Works in two locked steps with the session query between them. The task may change while the
// lock is free, so the second step checks owner and guid and also that pushSession is unchanged,
// which ties the answer to the same push. The lost job becomes ready again in its old place, and
// AdvanceLocked hands it out with a fresh deadline state.
void LogFetcher::TakeBackLostPush(const std::string& key, const std::string& serverGuid,
                                  JobInfo_t& jobToPush) {
  uint64_t pushSession = 0;
  {
    TxCriticalSectionLock guard(&tasksLock_);
    auto it = m_tasks.find(key);
    if (it != m_tasks.end()) pushSession = it->second.pushSession;
  }
  // The session cache is asked with no task lock held.
  if (pushSession == 0 || !Utils::DbToIdxSrvrSessionCache::Instance()->SessionEnded(pushSession))
    return;
  Utils::DbgLogger log;
  TxCriticalSectionLock guard(&tasksLock_);
  auto it = m_tasks.find(key);
  if (it == m_tasks.end() || it->second.ownerThread != ThisThread() ||
      it->second.serverGuid != serverGuid || it->second.pushSession != pushSession)
    return;
  LogFetchAndPushTask_t& task = it->second;
  for (JobInfo_t& job : task.readyQueue) {
    if (job.state != kJobPushing) continue;
    LM_LOG(log, 0,
           "Job [%llu] of DB [%s] recon Task Id [%u] was pushed to an Index Server process that "
           "has gone: it is pushed again",
           static_cast<unsigned long long>(job.jobId), task.dbName.c_str(), task.reconTaskId);
    job.state = kJobReady;
    break;
  }
  FetchNextStep next;
  AdvanceLocked(it, next, false);
  jobToPush = next.push;
}

// Returns success whether or not a task was removed. Without checkOwner any thread may remove the
// task, but the server guid must still match, so a task registered for another server stays.
CZuError LogFetcher::RemoveTaskForDb(const std::string& key, const std::string& serverGuid,
                                     bool checkOwner) {
  TxCriticalSectionLock guard(&tasksLock_);
  auto it = m_tasks.find(key);
  if (it != m_tasks.end() && (!checkOwner || it->second.ownerThread == ThisThread()) &&
      it->second.serverGuid == serverGuid)
    m_tasks.erase(it);
  return CZuError::Success();
}

CZuError LogFetcher::PrintFetchLogsTask(const LogFetchAndPushTask_t& task) {
  Utils::DbgLogger log;
  std::string fetching;
  for (const JobInfo_t& job : task.fetchQueue) fetching += std::to_string(job.jobId) + " ";
  if (!fetching.empty()) {
    LM_LOG(log, 0, "Jobs in fetch queue of db [%s] recon Task Id [%u] are [%s]",
           task.dbName.c_str(), task.reconTaskId, fetching.c_str());
  }
  std::string ready;
  for (const JobInfo_t& job : task.readyQueue) {
    // Job 12 in playback followed by job 13 ready is logged as "D:12 R:13 ".
    const char* marker = job.state == kJobPushing ? "D:" : job.state == kJobFailed ? "F:" : "R:";
    ready += marker + std::to_string(job.jobId) + " ";
  }
  if (!ready.empty()) {
    LM_LOG(log, 0, "Jobs in ready queue of db [%s] recon Task Id [%u] are [%s]",
           task.dbName.c_str(), task.reconTaskId, ready.c_str());
  }
  return CZuError::Success();
}

// The caller must hold tasksLock_. Only tasks with a job in playback can be given up; the result
// is the earliest deadline among those that stay, or kNoDeadline. With deadlines at 10 and 15 and
// now at 12, the first task is given up and 15 is returned. When quitting, deadlines are ignored
// and such tasks go at once.
runtime::TimePoint LogFetcher::GiveUpOverdueLocked(runtime::TimePoint now, bool quitting) {
  Utils::DbgLogger log;
  runtime::TimePoint next = runtime::kNoDeadline;
  for (auto it = m_tasks.begin(); it != m_tasks.end();) {
    const LogFetchAndPushTask_t& task = it->second;
    const JobInfo_t* playing = nullptr;
    for (const JobInfo_t& job : task.readyQueue)
      if (job.state == kJobPushing) playing = &job;
    if (playing == nullptr || (!quitting && now < task.noticeDue)) {
      if (playing != nullptr) next = std::min(next, task.noticeDue);
      ++it;
      continue;
    }
    LM_LOG(log, 0,
           " Reconstruction of DB [%s] recon Task Id [%u] given up: no playback notice for job "
           "[%llu] from Index Server [%s] %s",
           task.dbName.c_str(), task.reconTaskId, static_cast<unsigned long long>(playing->jobId),
           task.serverGuid.c_str(), quitting ? "before the service shutdown" : "in time");
    // During shutdown the task is dropped without a record in givenUp_, so no notice is queued for
    // it.
    if (!quitting) {
      GivenUp given;
      given.key = it->first;
      given.task = FieldsOf(task);
      given.jobId = playing->jobId;
      givenUp_.push_back(std::move(given));
    }
    it = m_tasks.erase(it);
  }
  return next;
}

// Overdue tasks are given up before counting, so that a task counts either as live or as a notice
// still to send, not as both. Two live tasks and one such notice give 3.
size_t LogFetcher::GetReconCount() {
  const runtime::TimePoint now = runtime::GetClock().Now();
  const bool quitting = shutdown_.load();
  size_t count = 0;
  size_t toSend = 0;
  {
    TxCriticalSectionLock guard(&tasksLock_);
    (void)GiveUpOverdueLocked(now, quitting);
    for (const GivenUp& given : givenUp_) toSend += given.kept ? 0 : 1;
    count = m_tasks.size() + toSend;
  }
  if (toSend != 0) WakeDeadlineWatch();
  return count;
}

unsigned LogFetcher::DoesReconTaskExistForDb(const std::string& key) {
  TxCriticalSectionLock guard(&tasksLock_);
  return m_tasks.count(key) != 0 ? 1u : 0u;
}

namespace {

// True while task still has to push jobId or a later job: jobId is at least
// the smallest job id left in its ready queue (the job in playback among
// them) or its fetch queue. A request lists its jobs in playback order, which
// need not be ascending; for ascending lists this is the front of the ready
// queue, else of the fetch queue.
bool StillToPush(const LogFetchAndPushTask_t& task, uint64_t jobId) {
  // With 12 in the ready queue and 15, 14 in the fetch queue the smallest is 12: job 13 gives true
  // although neither queue holds it, and 11 gives false. Empty queues give false for any id.
  bool any = false;
  uint64_t smallest = 0;
  for (const auto* queue : {&task.readyQueue, &task.fetchQueue}) {
    for (const JobInfo_t& job : *queue) {
      if (!any || job.jobId < smallest) smallest = job.jobId;
      any = true;
    }
  }
  return any && jobId >= smallest;
}

}  // namespace

bool LogFetcher::IsJobInReconTaskForDb(uint64_t jobId, const std::string& key) {
  TxCriticalSectionLock guard(&tasksLock_);
  auto it = m_tasks.find(key);
  return it != m_tasks.end() && StillToPush(it->second, jobId);
}

// The map is ordered, so the keys that start with the prefix lie side by side: the scan begins at
// the first and stops at the first key without it. The colon keeps backup set "set1" from matching
// "set10:db".
bool LogFetcher::IsJobInReconTaskForBackupSet(uint64_t jobId, const std::string& backupSet) {
  const std::string prefix = backupSet + ":";
  TxCriticalSectionLock guard(&tasksLock_);
  for (auto it = m_tasks.lower_bound(prefix);
       it != m_tasks.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (StillToPush(it->second, jobId)) return true;
  }
  return false;
}

int LogFetcher::getReadyToPushSize(std::string key) {
  TxCriticalSectionLock guard(&tasksLock_);
  auto it = m_tasks.find(key);
  return it == m_tasks.end() ? 0 : static_cast<int>(it->second.readyQueue.size());
}

CZuError LogFetcher::TakePlaybackDone(const std::string& key, uint64_t jobId, uint32_t flags,
                                      bool succeeded, FetchNextStep& next, bool& found,
                                      bool& unexpected) {
  Utils::DbgLogger log;
  // Jobs carry only these three bits in their flags, so other bits in the notice must go before
  // the comparison: 0x909 becomes 0x901.
  const uint32_t jobKeyFlags = flags & kJobKeyFlags;
  TxCriticalSectionLock guard(&tasksLock_);
  found = false;
  unexpected = false;
  auto it = m_tasks.find(key);
  if (it == m_tasks.end()) return CZuError::Success();
  found = true;
  LogFetchAndPushTask_t& task = it->second;
  // A failed playback ends the whole task, not just the one job. The caller gets a full copy with
  // both queues, taken before the erase.
  if (!succeeded) {
    next.task = task;
    m_tasks.erase(it);
    return CZuError::Success();
  }
  auto& ready = task.readyQueue;
  bool matched = false;
  for (auto job = ready.begin(); job != ready.end(); ++job) {
    if (job->state == kJobPushing && SameJob(*job, jobId, jobKeyFlags)) {
      ready.erase(job);
      matched = true;
      break;
    }
  }
  if (!matched && !ready.empty()) {
    // Not the job in playback: a ready job (else a job still fetched) with
    // that key is dropped; a failed job's late notice changes nothing.
    // Nothing else moves: the task neither advances nor ends.
    unexpected = true;
    bool dropped = false;
    for (auto job = ready.begin(); job != ready.end() && !dropped; ++job) {
      if (job->state == kJobReady && SameJob(*job, jobId, jobKeyFlags)) {
        ready.erase(job);
        dropped = true;
      }
    }
    for (auto job = task.fetchQueue.begin(); job != task.fetchQueue.end() && !dropped; ++job) {
      if (SameJob(*job, jobId, jobKeyFlags)) {
        task.fetchQueue.erase(job);
        dropped = true;
      }
    }
    next.task = FieldsOf(task);
    return CZuError::Success();
  }
  // A notice while no job of the task is ready or in playback (a job still
  // being fetched) keeps every job: the task waits for the next one.
  AdvanceLocked(it, next);
  return CZuError::Success();
}

// Gives a full copy with both queues, which later changes in the table do not reach. When there is
// no task, the output is left untouched.
bool LogFetcher::PeekTask(const std::string& key, LogFetchAndPushTask_t& task) {
  TxCriticalSectionLock guard(&tasksLock_);
  auto it = m_tasks.find(key);
  if (it == m_tasks.end()) return false;
  task = it->second;
  return true;
}

CZuError LogFetcher::HandleSvcShutDown() {
  {
    // The flag is set under the mutex that sleepers wait with. Otherwise a thread that had just
    // found it false could miss the wake-up and sleep out its full time.
    std::lock_guard<std::mutex> guard(waitMutex_);
    shutdown_.store(true);
  }
  waitCv_.notify_all();
  return CZuError::Success();
}

// Returns false when shutdown has begun, whether before or during the sleep, so a caller can stop
// without a separate check.
bool LogFetcher::SleepUnlessShutdown(runtime::Duration d) {
  std::unique_lock<std::mutex> lock(waitMutex_);
  const runtime::TimePoint deadline = runtime::GetClock().Now() + d;
  runtime::GetClock().WaitUntil(lock, waitCv_, deadline, [this] { return shutdown_.load(); });
  return !shutdown_.load();
}

}  // namespace I2
