// WatchedFolder: a folder a test makes where no job of the site may reach,
// with a few files and a subfolder (and any more files the test names, by
// relative path, with their folders), watched from then on: any process's
// open, read, listing, write, attribute change, creation, rename or removal
// in it is seen (inotify), and its entries' bytes and identities (inode,
// mode, size, modification and status-change times) are compared with what
// they were when it was made. Owned by the test; test threads only; a
// failure to make or watch it is a test failure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class WatchedFolder {
 public:
  explicit WatchedFolder(std::string path, const std::vector<std::string>& more = {});
  ~WatchedFolder();
  WatchedFolder(const WatchedFolder&) = delete;
  WatchedFolder& operator=(const WatchedFolder&) = delete;

  const std::string& Path() const { return path_; }
  // What happened in it since it was made, one line each ("open sub/b.txt",
  // "changed a.txt", "new c.txt", "gone sub"); empty when nothing did.
  std::vector<std::string> Seen();

 private:
  // Every entry under path_ by relative path: its identity, and a regular
  // file's bytes.
  std::map<std::string, std::string> Entries() const;
  // The events queued since the last read, one line each.
  std::vector<std::string> Events();

  std::string path_;
  std::map<std::string, std::string> made_;
  std::map<int, std::string> watches_;  // watch descriptor -> relative folder
  int inotify_ = -1;
};

// The names job jobId gives its own files in a sweep path (collect files 1
// and 2, their job copies and restart information, the sweep's metadata
// documents), for a watched folder to hold files of those names.
std::vector<std::string> JobFileNames(uint64_t jobId);

}  // namespace testsupport
