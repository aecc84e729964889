/*
 * Sweeps a folder tree for temporary files that no writer will finish. RemoveStaleCacheTemporaries
 * finds the cache folder and passes it to RemoveStaleTemporaries, which runs one Sweep over it. A
 * file goes only if it is a regular file, its name has the temporary form, and it is either too
 * old or its writer has ended.
 */
#include "shipping/stale_temporaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "common/logging.h"
#include "foundation/directory.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/clock.h"
#include "runtime/md_process.h"

namespace I2 {

namespace {

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::chrono::system_clock::time_point ChangedAt(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The writer's process id of a temporary's name (".<name>.<pid>.<n>.<ext>"),
// 0 when it holds none that reads.
int64_t WriterPid(const std::string& name) {
  // Read from the right, because the file's own name may hold dots. In ".log.4711.3.tmp" the dots
  // found are those at 11, 9 and 4, and the text between the last two is "4711".
  const size_t ext = name.rfind('.');
  if (ext == std::string::npos || ext == 0) return 0;
  const size_t count = name.rfind('.', ext - 1);
  if (count == std::string::npos || count == 0) return 0;
  const size_t pid = name.rfind('.', count - 1);
  if (pid == std::string::npos) return 0;
  const std::string digits = name.substr(pid + 1, count - pid - 1);
  // Any 18 digits fit in an int64_t, so stoll cannot throw for range here.
  if (!AllDigits(digits) || digits.size() > 18) return 0;
  return std::stoll(digits);
}

// A temporary whose writer has ended is left over whatever its age; one of
// this process, or of a process that runs, may still be written.
bool WriterGone(const std::string& name) {
  const int64_t pid = WriterPid(name);
  // An id of 0 means that none could be read; such a file is left to the age test alone.
  return pid > 0 && pid != static_cast<int64_t>(::getpid()) && !MDProcess(pid).isAlive();
}

class Sweep {
 public:
  // Fixed once, so the whole sweep judges age against the same moment however long it runs.
  Sweep() : oldest_(runtime::GetClock().WallNow() - std::chrono::seconds(kStaleTemporarySecs)) {}

  // Walks folder and the folders below it.
  void Folder(const std::string& folder) {
    // The names are gathered and the reader closed before anything is removed or a subfolder
    // entered, so the listing is not disturbed by the removals and only one folder is open at a
    // time, however deep the tree.
    std::vector<std::string> names;
    CZuDirectory reader;
    CZuError err = reader.Open(folder, "*", false);
    for (bool done = false; !err.IsError();) {
      SZuDirEntry entry;
      err = reader.GetEntry(&entry, done);
      if (err.IsError() || done) break;
      names.push_back(entry.name.str());
    }
    reader.Close();
    // A listing that breaks off midway is dropped whole: nothing in this folder or below it is
    // touched, while the caller's loop goes on with its next name.
    if (err.IsError()) {
      LM_LOG(log_, 1, "Cannot look for left-over temporaries in [%s], err [%s]", folder.c_str(),
             err.AsString().c_str());
      return;
    }
    FXOs& os = FXOs::Get();
    for (const std::string& name : names) {
      const std::string path = CZuPath::Append(folder, name).str();
      struct stat st {};
      // Lstat reports a link itself, not what it points to, so a link passes neither test below
      // and is neither entered nor removed.
      if (os.Lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      if (S_ISDIR(st.st_mode)) {
        Folder(path);
      } else if (S_ISREG(st.st_mode) && IsTemporaryName(name) &&
                 (ChangedAt(st) < oldest_ || WriterGone(name))) {
        // errno is taken at once, before the logging can change it.
        const int code = os.Unlink(path.c_str()) == 0 ? 0 : errno;
        if (code == 0) {
          ++removed_;
          LM_LOG(log_, 1, "Removed left-over temporary file [%s]", path.c_str());
        } else if (code != ENOENT) {
          LM_LOG(log_, -1, "Failed to remove left-over temporary file [%s], errno [%d]",
                 path.c_str(), code);
        }
      }
    }
  }
  size_t Removed() const { return removed_; }

 private:
  const std::chrono::system_clock::time_point oldest_;
  size_t removed_ = 0;
  Utils::DbgLogger log_;
};

}  // namespace

bool IsTemporaryName(const std::string& name) {
  std::string rest;
  if (name.ends_with(".part")) rest = name.substr(0, name.size() - 5);
  if (name.ends_with(".tmp")) rest = name.substr(0, name.size() - 4);
  // Also ends the check for a name with neither suffix, for which rest is still empty.
  if (rest.size() < 2 || rest[0] != '.') return false;
  // rest is ".<name>.<pid>.<n>"
  for (int number = 0; number < 2; ++number) {
    // Each pass cuts one number off the end: ".a.12.3" becomes ".a.12", then ".a". A dot at 0
    // means no name is left before the number, as in ".12.3".
    const size_t dot = rest.rfind('.');
    if (dot == 0 || dot == std::string::npos || !AllDigits(rest.substr(dot + 1))) return false;
    rest.resize(dot);
  }
  // A lone dot is refused: "..12.3.tmp" has both numbers but an empty name.
  return rest.size() > 1;
}

size_t RemoveStaleTemporaries(const std::string& root) {
  Sweep sweep;
  sweep.Folder(root);
  return sweep.Removed();
}

void RemoveStaleCacheTemporaries(int engineType) {
  std::string cache;
  Utils::DbgLogger log;
  CZuError err = IndexDirManager::Instance()->GetIndexCacheLocation(engineType, cache);
  if (err.IsError()) {
    LM_LOG(log, -1, "Cannot look for left-over temporaries: no index cache, err [%s]",
           err.AsString().c_str());
    return;
  }
  const size_t removed = RemoveStaleTemporaries(cache);
  if (removed != 0)
    LM_LOG(log, 0, "Removed [%zu] left-over temporary files from [%s]", removed, cache.c_str());
}

}  // namespace I2
