/*
 * Makes a folder of known files and tells a test whether anything touched it. Two sources are
 * combined: inotify events, which also show opens and reads, and a comparison of every entry with
 * the state recorded at construction. Seen returns both as lines of text, and an empty list means
 * nothing was noticed. The class's own reads raise events too, so the order of snapshots, watches
 * and draining matters.
 */
#include "testsupport/watched_folder.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace testsupport {

namespace {

// The first match wins, so a mask with several bits gets one name; extra flags such as IN_ISDIR do
// not matter.
std::string EventName(uint32_t mask) {
  if (mask & IN_OPEN) return "open";
  if (mask & IN_ACCESS) return "read";
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return "write";
  if (mask & IN_ATTRIB) return "attributes";
  if (mask & (IN_CREATE | IN_MOVED_TO)) return "create";
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return "remove";
  if (mask & IN_CLOSE_NOWRITE) return "close";
  return "event";
}

}  // namespace

WatchedFolder::WatchedFolder(std::string path, const std::vector<std::string>& more)
    : path_(std::move(path)) {
  namespace fs = std::filesystem;
  // inotify does not watch subfolders, so each folder needs its own watch; the empty name is the
  // top folder.
  std::set<std::string> folders = {"", "sub"};
  fs::create_directories(path_ + "/sub");
  std::ofstream(path_ + "/a.sql") << "outside a\n";
  std::ofstream(path_ + "/b_log_backup_1.bak") << "outside b\n";
  std::ofstream(path_ + "/sub/c.txt") << "outside c\n";
  for (const std::string& name : more) {
    // Adds every parent folder: "meta/7-1/7.xml" gives "meta/7-1" and "meta". Names must be
    // relative, since the parent of "/" is "/" and the loop would not end.
    for (fs::path folder = fs::path(name).parent_path(); !folder.empty();
         folder = folder.parent_path())
      folders.insert(folder.string());
    fs::create_directories(fs::path(path_ + "/" + name).parent_path());
    std::ofstream(path_ + "/" + name) << "outside " << name << "\n";
  }
  // Taken before the watches exist, so that its reads raise no events.
  made_ = Entries();
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(inotify_, 0) << "inotify: " << std::strerror(errno);
  for (const std::string& folder : folders) {
    const int watch = ::inotify_add_watch(inotify_, (path_ + "/" + folder).c_str(), IN_ALL_EVENTS);
    EXPECT_GE(watch, 0) << path_ << "/" << folder << ": " << std::strerror(errno);
    watches_[watch] = folder;
  }
}

WatchedFolder::~WatchedFolder() {
  if (inotify_ >= 0) ::close(inotify_);
}

// Events are drained first because Entries opens and reads the files itself. They are reported
// once, whereas differences from made_ come back on each call, as made_ is never renewed.
std::vector<std::string> WatchedFolder::Seen() {
  std::vector<std::string> seen = Events();
  const std::map<std::string, std::string> now = Entries();
  for (const auto& [path, identity] : made_) {
    const auto found = now.find(path);
    if (found == now.end())
      seen.push_back("gone " + path);
    else if (found->second != identity)
      seen.push_back("changed " + path);
  }
  for (const auto& [path, identity] : now)
    if (made_.count(path) == 0) seen.push_back("new " + path);
  (void)Events();  // this look's own reads
  return seen;
}

std::map<std::string, std::string> WatchedFolder::Entries() const {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (fs::recursive_directory_iterator it(path_), end; it != end; ++it) {
    struct stat status {};
    const std::string relative = it->path().lexically_relative(path_).string();
    // lstat describes a link itself, not its target.
    if (::lstat(it->path().c_str(), &status) != 0) {
      entries[relative] = "unreadable";
      continue;
    }
    std::ostringstream identity;
    // The inode shows a file replaced by one of equal bytes. The access time is left out, since
    // reading the contents here may change it.
    identity << status.st_dev << ':' << status.st_ino << ' ' << std::oct << status.st_mode
             << std::dec << ' ' << status.st_size << ' ' << status.st_mtim.tv_sec << '.'
             << status.st_mtim.tv_nsec << ' ' << status.st_ctim.tv_sec << '.'
             << status.st_ctim.tv_nsec;
    if (S_ISREG(status.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      identity << ' ' << in.rdbuf();
    }
    entries[relative] = identity.str();
  }
  return entries;
}

std::vector<std::string> WatchedFolder::Events() {
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(inotify_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so an empty queue ends the loop with an error instead of
    // waiting.
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      std::string name = watches_.count(event->wd) != 0 ? watches_.at(event->wd) : "?";
      // Events on an entry carry its name, as in "open sub/c.txt"; one on the top folder itself
      // becomes "open .".
      if (event->len > 0) name += (name.empty() ? "" : "/") + std::string(event->name);
      events.push_back(EventName(event->mask) + " " + (name.empty() ? "." : name));
      // Records vary in length: a fixed header, then len bytes of padded name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return events;
}

// Job 7 gives collecttot1.txf, collecttot1_7.txf, collecttot_1_7.restartinfo and meta/7-1/7.xml,
// then the same four for 2. The names are relative, as WatchedFolder needs them.
std::vector<std::string> JobFileNames(uint64_t jobId) {
  const std::string job = std::to_string(jobId);
  std::vector<std::string> names;
  for (const std::string n : {"1", "2"})
    for (const std::string& name :
         {"collecttot" + n + ".txf", "collecttot" + n + "_" + job + ".txf",
          "collecttot_" + n + "_" + job + ".restartinfo", "meta/" + job + "-" + n + "/" + job + ".xml"})
      names.push_back(name);
  return names;
}

}  // namespace testsupport
