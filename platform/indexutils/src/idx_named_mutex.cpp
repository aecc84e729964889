/*
 * Turns a string key into a mutex held through a lock file in the index cache's temporary folder.
 * The first lock() makes that folder and builds the file lock, and later calls reuse it. It then
 * polls until the lock is obtained, the quit check fires or the deadline passes. unlock() and
 * isLocked() act on the same file lock and allow for it not being built yet.
 */
#include "indexutils/idx_named_mutex.h"

#include <chrono>
#include <cstdio>

#include "foundation/crc.h"
#include "foundation/directory.h"
#include "indexutils/idx_file_lock.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "runtime/clock.h"

namespace I2::Utils {

namespace {

// Clock time between two tries of a held mutex.
constexpr std::chrono::milliseconds kSlice{200};

}  // namespace

IdxNamedMutex::IdxNamedMutex(const std::string& key, QuitFlagChecker_t quit)
    : key_(key), quit_(quit) {}

IdxNamedMutex::~IdxNamedMutex() = default;

std::string IdxNamedMutex::FileNameOf(const std::string& key) {
  char name[32];
  // The name takes 6 characters, 16 hex digits and the terminator, 23 bytes in all, so 32 is
  // enough. Two keys with the same CRC share one file and so exclude each other.
  std::snprintf(name, sizeof(name), "mutex-%016llx",
                static_cast<unsigned long long>(CZuCRC64::Of(key)));
  return name;
}

bool IdxNamedMutex::lock(int timeoutSecs) {
  if (file_ == nullptr) {
    std::string root;
    if (IndexDirManager::Instance()->GetIndexCacheLocation(1, root).IsError()) return false;
    const std::string directory = root + "/" + TEMP_DIR + "/IdxNamedMutex";
    // A folder that cannot be made would fail every try: no wait then.
    if (CZuDirectory::Create(directory, true).IsError()) return false;
    // Set only after both folder steps succeed, so a failed call leaves it null and the next
    // lock() starts again.
    file_ = std::make_unique<IdxFileLock>(FileNameOf(key_), directory);
  }
  const runtime::TimePoint deadline =
      timeoutSecs < 0 ? runtime::kNoDeadline
                      : runtime::DeadlineAfter(std::chrono::seconds(timeoutSecs));
  for (;;) {
    if (quit_.ShouldQuit()) return false;
    if (file_->lock()) return true;
    // Checked after the try, so a timeout of 0 still makes one attempt, while a negative timeout
    // waits until the lock or the quit check ends the loop.
    if (runtime::GetClock().Now() >= deadline) return false;
    runtime::SleepFor(kSlice);
  }
}

void IdxNamedMutex::unlock() {
  if (file_ != nullptr) file_->unlock();
}

bool IdxNamedMutex::isLocked() const { return file_ != nullptr && file_->isLocked(); }

}  // namespace I2::Utils
