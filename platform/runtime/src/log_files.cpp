/*
 * Appends log lines to named files and rotates them by size. LogFiles hands out one record per
 * name, found by an index that stays valid because records are never removed. Write works out the
 * path again for each line, reopens the file when the path changed, and falls back to stderr when
 * it cannot write. Methods ending in Locked run with the record's mutex held, except in the
 * destructor, and the registry's mutex is taken before a record's.
 */
#include "log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/site.h"

namespace evlog {

namespace {

std::mutex g_stderrMu;  // guards writes to stderr

// Writes all of data to fd; false on failure.
bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    // A write may take only part of the data, so the loop advances by the count taken.
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// mkdir -p; true when the folder exists afterwards.
bool MakeFolders(const std::string& path) {
  // Starts at 1 to skip a leading slash: "/a/b" creates "/a", then "/a/b". An entry that already
  // exists does not stop the loop.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string Version(const std::string& path, size_t n) {
  return n == 0 ? path : path + "." + std::to_string(n);
}

}  // namespace

void WriteStderr(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_stderrMu);
  (void)WriteAll(STDERR_FILENO, line.data(), line.size());
}

// LogFile ----------------------------------------------------------------------

LogFile::~LogFile() { CloseLocked(); }

std::string LogFile::PathLocked() const {
  std::string folder = folder_;
  if (folder.empty()) {
    if (PlatformSite::Root().empty()) return std::string();
    folder = PlatformSite::MachineDir(PlatformSite::ClientName()) + "/logs";
  }
  return folder + "/" + name_ + ".log";
}

void LogFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  openPath_.clear();
  size_ = 0;
}

bool LogFile::EnsureOpenLocked(const std::string& path) {
  if (fd_ >= 0 && path == openPath_) return true;
  CloseLocked();
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) (void)MakeFolders(path.substr(0, slash));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct stat st;
  // An existing file is appended to, so its present size counts towards the limit.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  fd_ = fd;
  openPath_ = path;
  return true;
}

void LogFile::RotateLocked(const WriteOptions& opts) {
  // Copied first, because CloseLocked clears openPath_.
  std::string path = openPath_;
  CloseLocked();
  if (opts.maxVersions == 0) {
    (void)::unlink(path.c_str());
  } else {
    // .N-1 -> .N, ..., .log -> .1; renaming over a name drops the oldest.
    for (size_t n = opts.maxVersions; n >= 1; --n)
      (void)::rename(Version(path, n - 1).c_str(), Version(path, n).c_str());
  }
  (void)EnsureOpenLocked(path);
}

void LogFile::Write(const std::string& line, const WriteOptions& opts) {
  if (opts.echoToStderr) WriteStderr(line);
  std::lock_guard<std::mutex> guard(mu_);
  std::string path = PathLocked();
  if (path.empty() || !EnsureOpenLocked(path)) {
    // No site, or the file cannot be opened: the line is not lost.
    if (!opts.echoToStderr) WriteStderr(line);
    return;
  }
  if (!WriteAll(fd_, line.data(), line.size())) {
    if (!opts.echoToStderr) WriteStderr(line);
    return;
  }
  size_ += line.size();
  // Checked after the write, so a line is not split between versions: with a limit of 100, a
  // 20-byte line at size 90 makes 110 and then rotates.
  if (opts.maxBytes > 0 && size_ >= opts.maxBytes) RotateLocked(opts);
}

void LogFile::SetName(const std::string& name) {
  std::lock_guard<std::mutex> guard(mu_);
  name_ = name;
  CloseLocked();
}

std::string LogFile::Name() {
  std::lock_guard<std::mutex> guard(mu_);
  return name_;
}

void LogFile::SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(mu_);
  // No close is needed here; the next Write sees a different path and reopens.
  folder_ = folder;
}

std::string LogFile::Path() {
  std::lock_guard<std::mutex> guard(mu_);
  return PathLocked();
}

// LogFiles ---------------------------------------------------------------------

LogFiles::LogFiles() { records_.push_back(std::make_unique<LogFile>("process")); }

LogFiles& LogFiles::Instance() {
  // Never destroyed: threads may still log while the process exits.
  static LogFiles* files = new LogFiles();
  return *files;
}

int LogFiles::IdOf(const std::string& name) {
  if (name.empty()) return -1;
  std::lock_guard<std::mutex> guard(mu_);
  // The process log's name is compared directly, since SetProcessName can change it and it is not
  // entered in ids_.
  if (records_[0]->Name() == name) return 0;
  auto it = ids_.find(name);
  if (it != ids_.end()) return it->second;
  int id = static_cast<int>(records_.size());
  records_.push_back(std::make_unique<LogFile>(name));
  ids_.emplace(name, id);
  return id;
}

LogFile* LogFiles::Get(int id) {
  std::lock_guard<std::mutex> guard(mu_);
  if (id < 0 || static_cast<size_t>(id) >= records_.size()) return nullptr;
  // The pointer stays valid after the lock is released: growing the vector moves only the owning
  // pointers, not the records.
  return records_[static_cast<size_t>(id)].get();
}

void LogFiles::SetProcessName(const std::string& name) {
  std::lock_guard<std::mutex> guard(mu_);
  records_[0]->SetName(name);
}

}  // namespace evlog
