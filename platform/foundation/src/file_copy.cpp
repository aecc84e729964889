// The library's one file copy (file_copy.h).
#include "file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/path.h"

namespace fxos {

namespace {

constexpr char kCopyTempEnd[] = ".part";

}  // namespace

std::string CopyTempName(const std::string& name) {
  return "." + name + "." + std::to_string(::getpid()) + kCopyTempEnd;
}

bool ParseCopyTempName(const std::string& name, int64_t& writerPid) {
  // The shortest is ".n.1.part".
  if (name.size() < 4 + (sizeof kCopyTempEnd - 1) || name[0] != '.' ||
      !name.ends_with(kCopyTempEnd))
    return false;
  const size_t end = name.size() - (sizeof kCopyTempEnd - 1);
  const size_t dot = name.rfind('.', end - 1);
  if (dot == std::string::npos || dot < 2 || dot + 1 == end || end - dot - 1 > 9) return false;
  const std::string digits = name.substr(dot + 1, end - dot - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  writerPid = std::stoll(digits);
  return writerPid > 0;
}

CZuError CopyRegularFile(const std::string& from, const std::string& to) {
  FXOs& os = FXOs::Get();
  const int in = os.Open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (in < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", from.c_str());
  struct stat st {};
  if (os.Fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int saved = errno;
    os.Close(in);
    return FXErrorUtil::ErrorErrNo(FX_HERE, S_ISREG(st.st_mode) ? saved : EINVAL,
                                   "[%s] is not a regular file", from.c_str());
  }
  const size_t slash = to.rfind('/');
  const std::string temp = to.substr(0, slash + 1) + CopyTempName(to.substr(slash + 1));
  const int out = os.Open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int saved = errno;
    os.Close(in);
    return FXErrorUtil::ErrorErrNo(FX_HERE, saved, "Failed to create [%s]", temp.c_str());
  }
  CZuError err;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = os.Read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read [%s]", from.c_str());
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n && !err.IsError()) {
      const ssize_t w = os.Write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = FXErrorUtil::ErrorErrNo(FX_HERE, w < 0 ? errno : EIO, "Failed to write [%s]", temp.c_str());
      else done += w;
    }
    if (err.IsError()) break;
  }
  os.Close(in);
  if (os.Close(out) != 0 && !err.IsError())
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to close [%s]", temp.c_str());
  if (!err.IsError()) err = FXFile::PublishFile(temp, to);
  if (err.IsError()) os.Unlink(temp.c_str());
  return err;
}

}  // namespace fxos

namespace {

// fsyncs the folder (the current one when empty), so that the entries made
// in it last.
CZuError SyncFolder(std::string folder) {
  if (folder.empty()) folder = ".";
  FXOs& os = FXOs::Get();
  const int dirFd = os.Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd < 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", folder.c_str());
  const int dirSynced = os.Fsync(dirFd);
  const int dirErrno = errno;
  os.Close(dirFd);
  if (dirSynced != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, dirErrno, "Failed to sync [%s]", folder.c_str());
  return CZuError::Success();
}

// Makes one folder; made is true when it is new (then its parent still has
// to be synced), false when a folder was already there.
CZuError MakeFolder(const std::string& path, mode_t mode, bool& made) {
  FXOs& os = FXOs::Get();
  made = os.Mkdir(path.c_str(), mode) == 0;
  if (made) return CZuError::Success();
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && os.Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, err, "Failed to create folder [%s]", path.c_str());
}

}  // namespace

CZuError FXFile::PublishFile(const std::string& temp, const std::string& path) {
  FXOs& os = FXOs::Get();
  const int fd = os.Open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", temp.c_str());
  const int synced = os.Fsync(fd);
  const int syncErrno = errno;
  os.Close(fd);
  if (synced != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, syncErrno, "Failed to sync [%s]", temp.c_str());
  return PutSyncedInPlace(temp, path);
}

CZuError FXFile::PutSyncedInPlace(const std::string& temp, const std::string& path) {
  FXOs& os = FXOs::Get();
  if (os.Rename(temp.c_str(), path.c_str()) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rename [%s] to [%s]", temp.c_str(),
                                   path.c_str());
  return SyncFolder(CZuPath::GetParent(path));
}

CZuError FXFolder::CreateDurably(const std::string& path, mode_t mode) {
  if (path.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "Empty folder path");
  // Each prefix that ends before a separator, then the whole path.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    if (at != std::string::npos && path[at - 1] == '/') continue;
    const std::string folder = at == std::string::npos ? path : path.substr(0, at);
    bool made = false;
    CZuError err = MakeFolder(folder, mode, made);
    if (!err.IsError() && made) err = SyncFolder(CZuPath::GetParent(folder));
    if (err.IsError() || at == std::string::npos) return err;
  }
}

CZuError FXFile::WriteFileIntoPlace(const std::string& path, const std::string& text, bool sync) {
  FXOs& os = FXOs::Get();
  const std::string temp =
      CZuPath::Append(CZuPath::GetParent(path), "." + CZuPath::GetBaseName(path) + ".part").str();
  const int fd = os.Open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to create [%s]", temp.c_str());
  int failure = 0;
  size_t done = 0;
  while (done < text.size() && failure == 0) {
    const ssize_t n = os.Write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      failure = n < 0 ? errno : EIO;
    else
      done += static_cast<size_t>(n);
  }
  if (os.Close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && sync) {
    CZuError published = PublishFile(temp, path);
    if (published.IsError()) failure = FXErrorUtil::GetErrNo(published);
  } else if (failure == 0 && os.Rename(temp.c_str(), path.c_str()) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    os.Unlink(temp.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, failure, "Failed to write [%s]", path.c_str());
  }
  return CZuError::Success();
}
