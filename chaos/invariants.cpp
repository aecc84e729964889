#include "invariants.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "playback_record.h"

namespace chaos {

namespace fs = std::filesystem;

namespace {

// How many offenders a breach names before "and n more".
constexpr size_t kNamed = 3;

// Collects offenders and says them as one breach.
class Offenders {
 public:
  void Add(const std::string& what) {
    if (count_++ < kNamed) text_ += (text_.empty() ? "" : "; ") + what;
  }
  std::string Breach() const {
    if (count_ <= kNamed) return text_;
    return text_ + "; and " + std::to_string(count_ - kNamed) + " more";
  }

 private:
  size_t count_ = 0;
  std::string text_;
};

// Calls visit for every entry under root (not following links); a folder
// that cannot be listed is an offender.
void Walk(const std::string& root, Offenders& offenders,
          const std::function<void(const fs::directory_entry&)>& visit) {
  std::error_code err;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, err);
  if (err) {
    offenders.Add("cannot list " + root + ": " + err.message());
    return;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(err)) {
    if (err) {
      offenders.Add("cannot list under " + root + ": " + err.message());
      return;
    }
    visit(*it);
  }
  if (err) offenders.Add("cannot list under " + root + ": " + err.message());
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Verdict TakenLogsPlayedInOrder(const std::vector<BackupJobRun>& jobs) {
  Offenders offenders;
  std::map<std::string, std::map<uint64_t, simbackup::PlaybackSummary>> journals;
  for (const BackupJobRun& job : jobs) {
    if (journals.count(job.machine) != 0) continue;
    const std::string journal = simbackup::PlaybackJournalOf(job.machine);
    CZuError err = simbackup::ReadPlaybackOfJobs(journal, 1, journals[job.machine]);
    if (err.IsError()) offenders.Add(err.AsString());
  }
  size_t taken = 0;
  const simbackup::PlaybackSummary none;
  for (const BackupJobRun& job : jobs) {
    const auto& played = journals[job.machine];
    const auto it = played.find(job.jobId);
    const simbackup::PlaybackSummary& summary = it == played.end() ? none : it->second;
    const std::string name = job.machine + " job " + std::to_string(job.jobId);
    for (const TakenLog& log : job.taken) {
      ++taken;
      if (summary.paths.count(log.path) == 0) offenders.Add(name + " never played " + log.path);
    }
    if (!summary.firstInOrder) offenders.Add(name + " played a stream's logs out of order");
  }
  if (taken == 0) offenders.Add("no producer was told a log was taken");
  return {"taken-logs-played-in-order", offenders.Breach()};
}

Verdict NoTemporariesLeft(const std::string& root) {
  Offenders offenders;
  Walk(root, offenders, [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (EndsWith(name, ".part") || (name[0] == '.' && EndsWith(name, ".tmp")))
      offenders.Add(entry.path().string());
  });
  return {"no-temporaries-left", offenders.Breach()};
}

Verdict NoSemaphoreOfEndedHost(const std::vector<std::pair<std::string, pid_t>>& hosts) {
  Offenders offenders;
  std::error_code err;
  fs::directory_iterator it("/dev/shm", err);
  if (err) offenders.Add("cannot list /dev/shm: " + err.message());
  for (; !err && it != fs::directory_iterator(); it.increment(err)) {
    const std::string name = it->path().filename().string();
    for (const auto& [client, pid] : hosts) {
      const bool ended = ::kill(pid, 0) != 0;
      if (ended && name.rfind("sem.lmidle-" + client + "-", 0) == 0 &&
          EndsWith(name, "-" + std::to_string(pid))) {
        offenders.Add(it->path().string());
      }
    }
  }
  if (err) offenders.Add("cannot list /dev/shm: " + err.message());
  return {"no-semaphore-of-ended-host", offenders.Breach()};
}

Verdict NoProcessLeft(const std::string& root) {
  Offenders offenders;
  const std::string self = std::to_string(::getpid());
  std::error_code err;
  fs::directory_iterator it("/proc", err);
  if (err) offenders.Add("cannot list /proc: " + err.message());
  for (; !err && it != fs::directory_iterator(); it.increment(err)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::ifstream file(it->path() / "cmdline", std::ios::binary);
    const std::string cmdline{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (cmdline.find(root) == std::string::npos) continue;
    std::string shown = cmdline;
    for (char& c : shown) c = c == '\0' ? ' ' : c;
    offenders.Add("pid " + pid + ": " + shown);
  }
  if (err) offenders.Add("cannot list /proc: " + err.message());
  return {"no-process-left", offenders.Breach()};
}

Verdict NothingGroupOrWorldWritable(const std::string& root) {
  Offenders offenders;
  Walk(root, offenders, [&](const fs::directory_entry& entry) {
    std::error_code err;
    const fs::file_status status = entry.symlink_status(err);
    if (err) {
      offenders.Add("cannot stat " + entry.path().string() + ": " + err.message());
      return;
    }
    if (fs::is_symlink(status)) return;
    const fs::perms writable = fs::perms::group_write | fs::perms::others_write;
    if ((status.permissions() & writable) != fs::perms::none) offenders.Add(entry.path().string());
  });
  return {"nothing-group-or-world-writable", offenders.Breach()};
}

}  // namespace chaos
