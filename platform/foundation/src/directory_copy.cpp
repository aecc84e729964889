// CZuDirectory::Copy: the regular files of one folder into another.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/directory.h"
#include "foundation/os.h"

namespace {

CZuError CopyFile(const std::string& from, const std::string& to) {
  FXOs& os = FXOs::Get();
  const int in = os.Open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (in < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", from.c_str());
  const size_t slash = to.rfind('/');
  const std::string temp = to.substr(0, slash + 1) + "." + to.substr(slash + 1) + "." +
                           std::to_string(::getpid()) + ".part";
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
  if (!err.IsError() && os.Rename(temp.c_str(), to.c_str()) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rename [%s]", temp.c_str());
  if (err.IsError()) os.Unlink(temp.c_str());
  return err;
}

}  // namespace

CZuError CZuDirectory::Copy(const std::string& source, const std::string& target, bool,
                            const std::string& pattern, bool caseInsensitive) {
  CZuDirectory listing;
  CZuError err = listing.Open(source, pattern, caseInsensitive);
  std::vector<std::string> names;
  bool done = false;
  while (!err.IsError()) {
    SZuDirEntry entry;
    err = listing.GetEntry(&entry, done);
    if (err.IsError() || done) break;
    names.push_back(entry.name.str());
  }
  listing.Close();
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& name : names) {
    const std::string from = source + "/" + name;
    struct stat st {};
    if (FXOs::Get().Lstat(from.c_str(), &st) != 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to examine [%s]", from.c_str());
    if (!S_ISREG(st.st_mode)) continue;  // folders and links are not copied
    err = CopyFile(from, target + "/" + name);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}
