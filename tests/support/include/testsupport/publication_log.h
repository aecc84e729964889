// PublicationLog: a test OS (install it with FXOsOverride) that makes the
// real POSIX calls and records, in order, the writes, fsyncs and renames it
// sees, each named by path. StepsOf tells how a file was last put in place,
// so a test can check that a writer publishes it durably: written, its
// temporary fsynced, renamed, its folder fsynced. FolderSteps tells how
// the folders under a root were made, removed and synced. MeetSyncs makes the
// fsyncs of two files wait for each other, so a test can tell whether a
// writer has them in flight at once.
// Threads: any; the record and the meeting are guarded by one mutex
// (mutex_), which no fsync holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/os.h"

class PublicationLog : public FXPosixOs {
 public:
  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Write(int fd, const void* buffer, size_t len) override;
  int Fsync(int fd) override;
  int Syncfs(int fd) override;
  int Close(int fd) override;
  int Rename(const char* from, const char* to) override;
  int Mkdir(const char* path, mode_t mode) override;
  int Rmdir(const char* path) override;

  // The steps of the last rename onto path, from the creation of the
  // temporary renamed: "write" (once for a run of writes), "fsync file",
  // "syncfs", "rename", "fsync folder" (path's folder, after the rename);
  // empty when nothing was renamed onto path.
  std::vector<std::string> StepsOf(const std::string& path) const;

  // In order, each folder made or removed under root ("mkdir <name>",
  // "rmdir <name>") and each fsync of root or a folder under it
  // ("fsync <name>"), named relative to root ("." for root itself; a
  // separator at its end is ignored).
  std::vector<std::string> FolderSteps(std::string root) const;

  // From now on an fsync of a file whose path holds first or second waits,
  // at most kMeetingLimit, until one of the other is in flight too; SyncsMet
  // tells whether two such fsyncs, one of each, were ever in flight at once.
  void MeetSyncs(const std::string& first, const std::string& second);
  bool SyncsMet() const;
  static constexpr std::chrono::seconds kMeetingLimit{5};

  // The durable order every publication must show.
  static std::vector<std::string> Durable() {
    return {"write", "fsync file", "rename", "fsync folder"};
  }

 private:
  struct Event {
    std::string call;  // "create", "write", "fsync", "syncfs", "rename", "mkdir", "rmdir"
    std::string path;  // the file (the rename's source)
    std::string to;    // a rename's target
    bool folder = false;  // an fsync of a descriptor opened as a folder
  };
  void Record(Event event);
  // The side (0 or 1) of the meeting path belongs to, -1 for none.
  int MeetingSide(const std::string& path) const;

  mutable std::mutex mutex_;
  std::map<int, std::string> open_;  // descriptor -> path
  std::map<int, bool> folders_;      // descriptor -> opened as a folder
  std::vector<Event> events_;
  std::string meeting_[2];    // empty: no meeting
  int inFlight_[2] = {0, 0};  // fsyncs of each side under way
  bool met_ = false;
  std::condition_variable meetingCv_;
};
