#include "runtime/named_semaphore.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/event.h"

namespace {

std::string PosixName(const std::string& name) {
  std::string out = name;
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

// Appends the name of a semaphore this process made to the file
// LM_SEMAPHORE_RECORD names, when set: a test run reads it to tell what its
// own processes left in /dev/shm from what others made. Best effort: a
// record that cannot be written changes nothing for the semaphore. Direct
// calls, like sem_open's: a test's fault injection through the file seam
// must not see the run's bookkeeping. One write of one line with O_APPEND,
// so the lines of concurrent processes do not mix.
void RecordMade(const std::string& posixName) {
  const char* record = std::getenv("LM_SEMAPHORE_RECORD");
  if (record == nullptr || *record == '\0') return;
  const int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = posixName.substr(1) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

[[noreturn]] void Throw(const std::string& what, const std::string& name, int err) {
  throw TxException(what + " [" + name + "]: " + std::strerror(err));
}

}  // namespace

TxNamedSemaphore::TxNamedSemaphore(const std::string& name, unsigned int initialCount,
                                   bool* created, bool openExisting)
    : name_(PosixName(name)) {
  if (name_.find('/', 1) != std::string::npos)
    throw TxException("Invalid semaphore name [" + name + "]");
  bool made = false;
  if (!openExisting) {
    sem_ = sem_open(name_.c_str(), O_CREAT | O_EXCL, 0600, initialCount);
    made = sem_ != SEM_FAILED;
    if (!made && errno != EEXIST) Throw("Failed to create semaphore", name_, errno);
    if (made) RecordMade(name_);
  }
  if (!made) {
    sem_ = sem_open(name_.c_str(), 0);
    if (sem_ == SEM_FAILED) {
      sem_ = nullptr;
      Throw("Failed to open semaphore", name_, errno);
    }
  }
  if (created != nullptr) *created = made;
}

TxNamedSemaphore::~TxNamedSemaphore() {
  if (sem_ != nullptr) sem_close(sem_);
}

void TxNamedSemaphore::close() {
  if (sem_ != nullptr) sem_close(sem_);
  sem_ = nullptr;
}

void TxNamedSemaphore::release(long count) {
  if (sem_ == nullptr) throw TxException("Semaphore [" + name_ + "] is closed");
  if (count < 1) throw TxException("Invalid release count for semaphore [" + name_ + "]");
  for (long i = 0; i < count; ++i) {
    if (sem_post(sem_) != 0) Throw("Failed to release semaphore", name_, errno);
  }
}

bool TxNamedSemaphore::wait(unsigned long limit) {
  if (sem_ == nullptr) throw TxException("Semaphore [" + name_ + "] is closed");
  // A look without a wait needs no deadline (and no clock).
  if (limit == 0) {
    for (;;) {
      if (sem_trywait(sem_) == 0) return true;
      if (errno == EAGAIN) return false;
      if (errno != EINTR) Throw("Failed to wait on semaphore", name_, errno);
    }
  }
  runtime::TimePoint deadline = limit >= kTxWaitInfinite
                                    ? runtime::kNoDeadline
                                    : runtime::DeadlineAfter(std::chrono::milliseconds(limit));
  for (;;) {
    if (sem_trywait(sem_) == 0) return true;
    if (errno != EAGAIN && errno != EINTR) Throw("Failed to wait on semaphore", name_, errno);
    runtime::Duration slice = runtime::ExternalWaitSlice(deadline);
    if (slice <= runtime::Duration::zero()) return false;
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count() + until.tv_nsec;
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
    if (sem_clockwait(sem_, CLOCK_MONOTONIC, &until) == 0) return true;
    if (errno != ETIMEDOUT && errno != EINTR) Throw("Failed to wait on semaphore", name_, errno);
  }
}

bool TxNamedSemaphore::Remove(const std::string& name) {
  return sem_unlink(PosixName(name).c_str()) == 0;
}
