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

// Shared by both kinds of temp name and their parsers. sizeof counts the closing null, hence the
// "- 1" that gives a length of 5.
constexpr char kCopyTempEnd[] = ".part";

}  // namespace

std::string At(int dirFd, const std::string& folder, const std::string& name) {
  // Here folder is already a prefix, so the result is a usable path, and CopyRegularFileIn renames
  // to it. In the other case it serves error texts alone.
  if (dirFd == kNoFolder) return folder + name;
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Guards the calls relative to dirFd: a name with '/' or ".." could lead out of that folder.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int OpenIn(int dirFd, const std::string& name, int flags, mode_t mode) {
  return dirFd == kNoFolder ? FXOs::Get().Open(name.c_str(), flags, mode)
                            : FXOs::Get().Openat(dirFd, name.c_str(), flags, mode);
}

int UnlinkIn(int dirFd, const std::string& name) {
  return dirFd == kNoFolder ? FXOs::Get().Unlink(name.c_str())
                            : FXOs::Get().Unlinkat(dirFd, name.c_str(), 0);
}

// The pid keeps two processes that copy to the same name apart: "a" written by process 42 becomes
// ".a.42.part".
std::string CopyTempName(const std::string& name) {
  return "." + name + "." + std::to_string(::getpid()) + kCopyTempEnd;
}

bool ParseCopyTempName(const std::string& name, int64_t& writerPid) {
  // The shortest is ".n.1.part".
  if (name.size() < 4 + (sizeof kCopyTempEnd - 1) || name[0] != '.' ||
      !name.ends_with(kCopyTempEnd))
    return false;
  // For ".n.1.part" the size is 9, so end is 4, dot is 2 and the digits are "1".
  const size_t end = name.size() - (sizeof kCopyTempEnd - 1);
  // Searching from the right lets the name itself hold dots: ".a.b.7.part" gives writer 7.
  const size_t dot = name.rfind('.', end - 1);
  // A dot below 2 would mean an empty name. The limit of 9 digits keeps the number within what
  // stoll can return.
  if (dot == std::string::npos || dot < 2 || dot + 1 == end || end - dot - 1 > 9) return false;
  const std::string digits = name.substr(dot + 1, end - dot - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  writerPid = std::stoll(digits);
  // writerPid counts only when the result is true; for pid 0 it has been written although the name
  // is refused.
  return writerPid > 0;
}

// Without a pid the name is the same at each attempt, so the next write to the target reuses and
// truncates a leftover.
std::string WriteTempName(const std::string& name) { return "." + name + kCopyTempEnd; }

bool ParseWriteTempName(const std::string& name, std::string& target) {
  const size_t end = sizeof kCopyTempEnd - 1;
  if (name.size() <= end + 1 || name[0] != '.' || !name.ends_with(kCopyTempEnd)) return false;
  // For ".a.part" the size is 7 and end is 5, which leaves one character, "a". A copy temp name
  // matches this form as well: ".n.1.part" gives "n.1".
  target = name.substr(1, name.size() - end - 1);
  return IsPlainName(target);
}

CZuError CopyRegularFile(const std::string& from, const std::string& to) {
  const size_t slash = to.rfind('/');
  // "d/f" splits into "d/" and "f". Without a slash, npos + 1 wraps to 0, so the folder is empty
  // and the name is the whole string.
  return CopyRegularFileIn(from, kNoFolder, to.substr(0, slash + 1), to.substr(slash + 1));
}

CZuError CopyRegularFileIn(const std::string& from, int dirFd, const std::string& folder,
                           const std::string& name) {
  FXOs& os = FXOs::Get();
  const std::string target = At(dirFd, folder, name);
  if (dirFd != kNoFolder && !IsPlainName(name))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not a plain name", name.c_str());
  // O_NONBLOCK lets the open of a FIFO return at once, so the type check below gets to refuse it.
  const int in = os.Open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (in < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", from.c_str());
  struct stat st {};
  if (os.Fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int saved = errno;
    os.Close(in);
    return FXErrorUtil::ErrorErrNo(FX_HERE, S_ISREG(st.st_mode) ? saved : EINVAL,
                                   "[%s] is not a regular file", from.c_str());
  }
  // The temp file lies in the target's folder because a rename cannot cross file systems. It is a
  // path in the path form and a plain name in the dirFd form, as OpenIn expects.
  const std::string temp = dirFd == kNoFolder ? folder + CopyTempName(name) : CopyTempName(name);
  const std::string shownTemp = At(dirFd, folder, temp);
  // O_TRUNC empties a leftover of the same name. A newly created file is 0600 and is published
  // like that; the mode of the source is not carried over.
  const int out = OpenIn(dirFd, temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // errno is saved first, since Close may change it.
    const int saved = errno;
    os.Close(in);
    return FXErrorUtil::ErrorErrNo(FX_HERE, saved, "Failed to create [%s]", shownTemp.c_str());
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
      // A write that takes nothing becomes EIO; otherwise the loop would never end.
      if (w <= 0) err = FXErrorUtil::ErrorErrNo(FX_HERE, w < 0 ? errno : EIO, "Failed to write [%s]", shownTemp.c_str());
      else done += w;
    }
    if (err.IsError()) break;
  }
  os.Close(in);
  // Some file systems report a failed write only at close, so this fails the copy as well. An
  // earlier error is kept, being closer to the cause.
  if (os.Close(out) != 0 && !err.IsError())
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to close [%s]", shownTemp.c_str());
  if (!err.IsError()) err = Publish(dirFd, folder, temp, dirFd == kNoFolder ? target : name, false);
  // Publish can also fail after the rename, when the folder sync fails. The unlink then finds no
  // temp file, and the new target stays in place.
  if (err.IsError()) UnlinkIn(dirFd, temp);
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
  // Trying mkdir first and looking only after EEXIST leaves no gap between a check and the
  // creation. Stat follows links, so a link to a folder counts as a folder, while a plain file in
  // the way is an error.
  made = os.Mkdir(path.c_str(), mode) == 0;
  if (made) return CZuError::Success();
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && os.Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, err, "Failed to create folder [%s]", path.c_str());
}

}  // namespace

namespace fxos {

// The order gives the durability: contents are synced before the rename, so that after a crash the
// target name does not lead to half-written data, and the folder is synced after it, so that the
// new name itself lasts.
CZuError Publish(int dirFd, const std::string& folder, const std::string& temp,
                 const std::string& target, bool synced) {
  FXOs& os = FXOs::Get();
  const std::string shownTemp = At(dirFd, folder, temp);
  const std::string shownTarget = At(dirFd, folder, target);
  if (!synced) {
    // The writers here have closed their descriptor by now. fsync covers the file and not just
    // what one descriptor wrote, so a fresh read-only one will do.
    const int fd = OpenIn(dirFd, temp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", shownTemp.c_str());
    const int fileSynced = os.Fsync(fd);
    const int syncErrno = errno;
    os.Close(fd);
    if (fileSynced != 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, syncErrno, "Failed to sync [%s]", shownTemp.c_str());
  }
  // The rename replaces an existing target in one step, so a reader opens either the old file or
  // the new one.
  const int renamed = dirFd == kNoFolder
                          ? os.Rename(temp.c_str(), target.c_str())
                          : os.Renameat(dirFd, temp.c_str(), dirFd, target.c_str());
  if (renamed != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rename [%s] to [%s]",
                                   shownTemp.c_str(), shownTarget.c_str());
  if (dirFd == kNoFolder) return SyncFolder(CZuPath::GetParent(target));
  // dirFd itself is synced, so it must be a real open folder; fsync refuses AT_FDCWD and
  // descriptors opened with O_PATH.
  if (os.Fsync(dirFd) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to sync [%s]", folder.c_str());
  return CZuError::Success();
}

// Writes the text to a hidden temp file and renames it over the target. With sync false, readers
// still see the old or the new text whole, but nothing is forced to disk before the return.
CZuError WriteIntoPlace(int dirFd, const std::string& folder, const std::string& target,
                        const std::string& text, bool sync) {
  FXOs& os = FXOs::Get();
  const std::string temp = dirFd == kNoFolder
                               ? CZuPath::Append(CZuPath::GetParent(target),
                                                 WriteTempName(CZuPath::GetBaseName(target)))
                                     .str()
                               : WriteTempName(target);
  const std::string shownTemp = At(dirFd, folder, temp);
  if (dirFd != kNoFolder && !IsPlainName(target))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not a plain name", target.c_str());
  const int fd = OpenIn(dirFd, temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to create [%s]", shownTemp.c_str());
  // Holds the errno of the first failure, or 0. Each later step runs only while it is 0, apart
  // from the close, which is always made.
  int failure = 0;
  size_t done = 0;
  // An empty text skips the loop and puts an empty file in place.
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
    CZuError published = Publish(dirFd, folder, temp, target, false);
    // Only the errno of the Publish error is kept; the message below names the target instead of
    // the temp file.
    if (published.IsError()) failure = FXErrorUtil::GetErrNo(published);
  } else if (failure == 0 &&
             (dirFd == kNoFolder ? os.Rename(temp.c_str(), target.c_str())
                                 : os.Renameat(dirFd, temp.c_str(), dirFd, target.c_str())) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    UnlinkIn(dirFd, temp);
    return FXErrorUtil::ErrorErrNo(FX_HERE, failure, "Failed to write [%s]",
                                   At(dirFd, folder, target).c_str());
  }
  return CZuError::Success();
}

}  // namespace fxos

CZuError FXFile::PublishFile(const std::string& temp, const std::string& path) {
  return fxos::Publish(fxos::kNoFolder, "", temp, path, false);
}

// The caller must have synced the contents of temp already, because only the rename and the folder
// sync happen here.
CZuError FXFile::PutSyncedInPlace(const std::string& temp, const std::string& path) {
  return fxos::Publish(fxos::kNoFolder, "", temp, path, true);
}

CZuError FXFile::PublishFileAt(int dirFd, const std::string& folder, const std::string& temp,
                               const std::string& name) {
  // Publish does not check names itself, so both are checked before it is called.
  if (!fxos::IsPlainName(temp) || !fxos::IsPlainName(name))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] or [%s] is not a plain name",
                                   temp.c_str(), name.c_str());
  return fxos::Publish(dirFd, folder, temp, name, false);
}

CZuError FXFile::WriteFileIntoPlaceAt(int dirFd, const std::string& folder,
                                      const std::string& name, const std::string& text,
                                      bool sync) {
  // WriteIntoPlace makes the plain-name check for this form.
  return fxos::WriteIntoPlace(dirFd, folder, name, text, sync);
}

// Works from the outermost folder inwards and stops at the first error; folders made before it
// stay.
CZuError FXFolder::CreateDurably(const std::string& path, mode_t mode) {
  if (path.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "Empty folder path");
  // Each prefix that ends before a separator, then the whole path.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    // Skips the empty piece between doubled separators. "/a//b" tries "/a" at index 2, passes over
    // index 3, then tries the whole path. The search starts at 1, so the root is not tried as a
    // prefix.
    if (at != std::string::npos && path[at - 1] == '/') continue;
    const std::string folder = at == std::string::npos ? path : path.substr(0, at);
    bool made = false;
    CZuError err = MakeFolder(folder, mode, made);
    // A new folder is an entry in its parent, so the parent is synced before anything is made
    // inside. For a folder that was already there no sync is done.
    if (!err.IsError() && made) err = SyncFolder(CZuPath::GetParent(folder));
    if (err.IsError() || at == std::string::npos) return err;
  }
}

CZuError FXFolder::RemoveDurably(const std::string& path) {
  if (FXOs::Get().Rmdir(path.c_str()) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", path.c_str());
  // An error from here means the folder is gone but its removal may not outlast a crash.
  return SyncFolder(CZuPath::GetParent(path));
}

CZuError FXFile::WriteFileIntoPlace(const std::string& path, const std::string& text, bool sync) {
  return fxos::WriteIntoPlace(fxos::kNoFolder, "", path, text, sync);
}
