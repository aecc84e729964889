/*
 * Passes file calls on to FXPosixOs and logs those that succeed, so a test can check in which
 * order a file was written, synced and renamed into place. Open notes the path behind a
 * descriptor, Write and Fsync look it up, and Close forgets it. FolderSteps and StepsOf turn the
 * log into short step names, while MeetSyncs makes two syncs wait for each other. One mutex guards
 * the shared state, and the real calls run outside it.
 */
#include "testsupport/publication_log.h"

#include <fcntl.h>

#include <cstddef>

#include "foundation/path.h"

int PublicationLog::Open(const char* path, int flags, mode_t mode) {
  const int fd = FXPosixOs::Open(path, flags, mode);
  if (fd < 0) return fd;
  std::lock_guard<std::mutex> hold(mutex_);
  open_[fd] = path;
  folders_[fd] = (flags & O_DIRECTORY) != 0;
  // The flag alone decides: opening an existing file with O_CREAT is logged as "create" too.
  if ((flags & O_CREAT) != 0) events_.push_back({"create", path, ""});
  return fd;
}

void PublicationLog::Record(Event event) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back(std::move(event));
}

ssize_t PublicationLog::Write(int fd, const void* buffer, size_t len) {
  const ssize_t n = FXPosixOs::Write(fd, buffer, len);
  std::string path;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = open_.find(fd);
    if (it != open_.end()) path = it->second;
  }
  // A failed or empty write leaves no event; a descriptor not opened through this log gives an
  // empty path.
  if (n > 0) Record({"write", path, ""});
  return n;
}

void PublicationLog::MeetSyncs(const std::string& first, const std::string& second) {
  std::lock_guard<std::mutex> hold(mutex_);
  meeting_[0] = first;
  meeting_[1] = second;
}

bool PublicationLog::SyncsMet() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return met_;
}

// Reads meeting_ without locking, so the caller must hold mutex_, as Fsync does. An empty name
// matches nothing, and a path containing both names counts as side 0.
int PublicationLog::MeetingSide(const std::string& path) const {
  for (int side = 0; side < 2; ++side)
    if (!meeting_[side].empty() && path.find(meeting_[side]) != std::string::npos) return side;
  return -1;
}

int PublicationLog::Fsync(int fd) {
  std::string path;
  bool folder = false;
  int side = -1;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    auto it = open_.find(fd);
    if (it != open_.end()) path = it->second;
    auto f = folders_.find(fd);
    folder = f != folders_.end() && f->second;
    side = MeetingSide(path);
    if (side >= 0) {
      // The first sync makes the counts 1 and 0 and waits, which releases the mutex; the second
      // makes them 1 and 1, sets met_ and wakes it. The test of met_ matters because the second
      // may have finished and counted itself out before the first wakes. If no partner comes
      // within kMeetingLimit, the sync goes ahead and met_ stays false.
      ++inFlight_[side];
      met_ = met_ || inFlight_[1 - side] > 0;
      meetingCv_.notify_all();
      meetingCv_.wait_for(hold, kMeetingLimit, [&] { return inFlight_[1 - side] > 0 || met_; });
    }
  }
  const int rc = FXPosixOs::Fsync(fd);
  if (side >= 0) {
    std::lock_guard<std::mutex> hold(mutex_);
    --inFlight_[side];
  }
  if (rc == 0) Record({"fsync", path, "", folder});
  return rc;
}

int PublicationLog::Syncfs(int fd) {
  const int rc = FXPosixOs::Syncfs(fd);
  if (rc == 0) Record({"syncfs", "", ""});
  return rc;
}

int PublicationLog::Close(int fd) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The entry goes before the real close: once closed, the number can be reused at once, and
    // erasing later could drop the entry of another thread's new file.
    open_.erase(fd);
    folders_.erase(fd);
  }
  return FXPosixOs::Close(fd);
}

int PublicationLog::Rename(const char* from, const char* to) {
  const int rc = FXPosixOs::Rename(from, to);
  if (rc == 0) Record({"rename", from, to});
  return rc;
}

int PublicationLog::Mkdir(const char* path, mode_t mode) {
  const int rc = FXPosixOs::Mkdir(path, mode);
  if (rc == 0) Record({"mkdir", path, ""});
  return rc;
}

int PublicationLog::Rmdir(const char* path) {
  const int rc = FXPosixOs::Rmdir(path);
  if (rc == 0) Record({"rmdir", path, ""});
  return rc;
}

std::vector<std::string> PublicationLog::FolderSteps(std::string root) const {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> steps;
  // The slash after root keeps siblings out: for root "/a/b", "/a/b/c" becomes "c", "/a/b" becomes
  // "." and "/a/bc" is skipped.
  for (const Event& e : events_) {
    std::string name;
    if (e.path == root)
      name = ".";
    else if (e.path.rfind(root + "/", 0) == 0)
      name = e.path.substr(root.size() + 1);
    else
      continue;
    if (e.call == "mkdir" || e.call == "rmdir") steps.push_back(e.call + " " + name);
    if (e.call == "fsync" && e.folder) steps.push_back("fsync " + name);
  }
  return steps;
}

// Works backwards: the last rename onto path gives the temporary name, and the latest "create" of
// that name before it marks where the steps begin. A path never renamed onto gives an empty list;
// a full run reads "write", "fsync file", "rename", "fsync folder".
std::vector<std::string> PublicationLog::StepsOf(const std::string& path) const {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t rename = events_.size();
  for (size_t i = events_.size(); i-- > 0;) {
    if (events_[i].call == "rename" && events_[i].to == path) {
      rename = i;
      break;
    }
  }
  std::vector<std::string> steps;
  if (rename == events_.size()) return steps;
  const std::string temp = events_[rename].path;
  size_t start = 0;
  for (size_t i = rename; i-- > 0;) {
    if (events_[i].call == "create" && events_[i].path == temp) {
      start = i;
      break;
    }
  }
  // Repeats in a row collapse, so three writes and a sync give "write", "fsync file"; a write
  // after that sync shows up again.
  auto add = [&steps](const std::string& step) {
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  };
  for (size_t i = start; i < rename; ++i) {
    const Event& e = events_[i];
    if (e.call == "write" && e.path == temp) add("write");
    if (e.call == "fsync" && e.path == temp) add("fsync file");
    // A syncfs event has no path, so one made for another file in this span counts as well.
    if (e.call == "syncfs") add("syncfs");
  }
  add("rename");
  const std::string folder = CZuPath::GetParent(path);
  for (size_t i = rename + 1; i < events_.size(); ++i) {
    if (events_[i].call == "fsync" && events_[i].path == folder) {
      add("fsync folder");
      break;
    }
  }
  return steps;
}
