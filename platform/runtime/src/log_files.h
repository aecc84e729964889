// The logger's registry of log files: one record per log name, the process
// log being record 0. Records live for the life of the process.
// Lock order: the registry lock, then a record's lock.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace evlog {

// How one line is written.
struct WriteOptions {
  size_t maxBytes;     // rotate once the file reaches this size
  size_t maxVersions;  // rotated versions kept
  bool echoToStderr;
};

// One log: its file, opened on demand under the site's logs folder (or the
// record's own folder) and reopened when the site changes.
class LogFile {
 public:
  explicit LogFile(std::string name) : name_(std::move(name)) {}
  ~LogFile();

  // Appends one whole line (it ends with '\n'), then rotates when the file
  // has reached opts.maxBytes.
  void Write(const std::string& line, const WriteOptions& opts);
  void SetName(const std::string& name);
  std::string Name();
  void SetFolder(const std::string& folder);
  // The path lines go to now; "" for stderr.
  std::string Path();

 private:
  std::string PathLocked() const;
  bool EnsureOpenLocked(const std::string& path);
  void RotateLocked(const WriteOptions& opts);
  void CloseLocked();

  std::mutex mu_;  // guards every field below
  std::string name_;
  std::string folder_;    // "" for the machine's logs folder
  std::string openPath_;  // the file fd_ is open on
  int fd_ = -1;
  size_t size_ = 0;
};

class LogFiles {
 public:
  static LogFiles& Instance();

  // Id of the log called name, made when new; 0 for the process log's
  // name, -1 for "".
  int IdOf(const std::string& name);
  // The record of id, or null.
  LogFile* Get(int id);
  LogFile& Process() { return *Get(0); }
  void SetProcessName(const std::string& name);

 private:
  LogFiles();

  std::mutex mu_;  // guards records_ and ids_
  std::deque<std::unique_ptr<LogFile>> records_;
  std::unordered_map<std::string, int> ids_;  // names of records 1..n
};

// Writes one line to stderr without interleaving with other such writes.
void WriteStderr(const std::string& line);

}  // namespace evlog
