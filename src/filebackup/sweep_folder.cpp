/*
 * Does file work below one folder held open by descriptor. Open records the folder's device and
 * inode, and StillNamed later compares them with what the path names by then. Calls on a single
 * name go through Parent, which turns a relative path into a descriptor and a last component, and
 * then use an *at call on that pair. Listing and recursive removal share ListFolderAt, which works
 * on a bare descriptor. Paths built by PathOf serve for messages and records, not for reaching
 * files.
 */
#include "filebackup/sweep_folder.h"

#include <fcntl.h>

#include <cerrno>

#include "foundation/directory.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"

namespace I2 {
namespace {

// O_DIRECTORY makes the open fail with ENOTDIR on anything but a folder, so a name that became a
// file since it was looked at is not taken for one.
constexpr int kSubFolderFlags = O_RDONLY | O_DIRECTORY;

// Removes everything in the folder open as dirFd (named path in errors):
// folders after what they hold, links themselves.
CZuError EmptyFolderAt(int dirFd, const std::string& path) {
  FXOs& os = FXOs::Get();
  // All names are read and their kinds found before the first removal, because a listing read
  // while its folder changes may skip entries.
  std::vector<std::string> names;
  CZuError listed = ListFolderAt(dirFd, path, names);
  if (listed.IsError()) return listed.Push(FX_HERE);
  std::vector<std::pair<std::string, bool>> entries;
  for (const std::string& name : names) {
    struct stat st {};
    // Not following matters here: a link to a folder is seen as a link, so it is unlinked below
    // rather than entered and its target emptied.
    if (os.Fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A name that went away since the listing needs no removal.
      if (errno == ENOENT) continue;
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to list [%s]", path.c_str());
    }
    entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  for (const auto& [name, folder] : entries) {
    const std::string below = path + "/" + name;
    if (folder) {
      // Depth first: for a/b/c, c goes before b and b before a, since a folder can only be removed
      // empty. One descriptor stays open per level on the way down.
      FXConfinedPath::Fd inner;
      CZuError err = FXConfinedPath::OpenBelow(dirFd, path, name, kSubFolderFlags, 0, inner);
      if (!err.IsError()) err = EmptyFolderAt(inner.Get(), below);
      if (err.IsError()) return err.Push(FX_HERE);
    }
    // ENOENT is accepted because the goal, the name being gone, is met either way.
    if (os.Unlinkat(dirFd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", below.c_str());
  }
  return CZuError::Success();
}

}  // namespace

// On a read error names may hold part of the listing, so callers must look at the result before
// using it.
CZuError ListFolderAt(int dirFd, const std::string& path, std::vector<std::string>& names) {
  names.clear();
  FXOs& os = FXOs::Get();
  DIR* dir = os.OpenDirAt(dirFd);
  if (dir == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to list [%s]", path.c_str());
  // The errno of a failed read is set aside because CloseDir may change it before the error is
  // built.
  int failure = 0;
  for (;;) {
    std::string name;
    // The type is read but not handed on: file systems may answer DT_UNKNOWN, so a caller that
    // needs the kind asks for the status, as EmptyFolderAt does.
    unsigned char type = DT_UNKNOWN;
    bool end = false;
    if (os.ReadDir(dir, &name, &type, &end) != 0) {
      failure = errno;
      break;
    }
    if (end) break;
    if (name != "." && name != "..") names.push_back(name);
  }
  os.CloseDir(dir);
  if (failure != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, failure, "Failed to list [%s]", path.c_str());
  return CZuError::Success();
}

SweepFolder::SweepFolder(std::string path, FXConfinedPath::Fd fd, dev_t device, ino_t inode,
                         const Utils::QuitFlagChecker_t& quit)
    : m_path(std::move(path)), m_fd(std::move(fd)), m_device(device), m_inode(inode), m_quit(quit) {}

// The folder pointer is set only on success; after an error it still holds what the caller had in
// it.
CZuError SweepFolder::Open(const std::string& path, std::shared_ptr<const SweepFolder>& folder,
                           const Utils::QuitFlagChecker_t& quit) {
  FXConfinedPath::Fd fd;
  CZuError err = FXConfinedPath::OpenFolder(path, fd);
  if (err.IsError()) return err.Push(FX_HERE);
  // Device and inode come from the open descriptor, not from the path, so they describe the folder
  // held even if the path is renamed in between.
  struct stat st {};
  if (FXOs::Get().Fstat(fd.Get(), &st) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read the status of [%s]", path.c_str());
  // The constructor is private, which rules out std::make_shared.
  folder.reset(new SweepFolder(path, std::move(fd), st.st_dev, st.st_ino, quit));
  return CZuError::Success();
}

// Pure text, with no look at the disk: below "/data/sweep", "a/b" gives "/data/sweep/a/b" and ""
// gives the folder itself without a trailing slash.
std::string SweepFolder::PathOf(const std::string& relative) const {
  return relative.empty() ? m_path : m_path + "/" + relative;
}

// With the folder "/data/sweep" (11 characters), "/data/sweep/x.txt" has '/' at index 11 and gives
// "x.txt", while "/data/sweep2/x" has '2' there and gives "". The length test comes first so that
// index 11 exists, and it also turns away the folder itself, with or without a trailing slash.
std::string SweepFolder::RelativeOf(const std::string& path) const {
  if (path.size() <= m_path.size() + 1 || path.compare(0, m_path.size(), m_path) != 0 ||
      path[m_path.size()] != '/')
    return "";
  return path.substr(m_path.size() + 1);
}

CZuError SweepFolder::StillNamed() const {
  FXConfinedPath::Fd now;
  CZuError err = FXConfinedPath::OpenFolder(m_path, now);
  if (err.IsError())
    return err.Push(FX_HERE, "[%s] no longer names the folder the job scanned", m_path.c_str());
  struct stat st {};
  if (FXOs::Get().Fstat(now.Get(), &st) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read the status of [%s]",
                                   m_path.c_str());
  // Both must match, as inode numbers are unique only within one device. The descriptor held since
  // Open keeps a removed folder's inode from being given to a new one on a local file system.
  if (st.st_dev != m_device || st.st_ino != m_inode)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ESTALE,
                                   "[%s] no longer names the folder the job scanned: it names "
                                   "another folder",
                                   m_path.c_str());
  return CZuError::Success();
}

// For "a/b/c" this opens "a/b" into parent and gives leaf "c"; for "c" alone parent stays unopened
// and at is the folder's own descriptor. The number in at is borrowed, so the caller must keep
// parent alive while using it.
CZuError SweepFolder::Parent(const std::string& relative, FXConfinedPath::Fd& parent, int& at,
                             std::string& leaf) const {
  const size_t slash = relative.rfind('/');
  leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  // Refuses "", "a/" and a last component of "." or "..", which would name a folder on the way
  // instead of an entry in it. Earlier components are left to OpenBelow.
  if (leaf.empty() || leaf == "." || leaf == "..")
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not a plain path below [%s]",
                                   relative.c_str(), m_path.c_str());
  at = m_fd.Get();
  if (slash == std::string::npos) return CZuError::Success();
  CZuError err = FXConfinedPath::OpenBelow(m_fd.Get(), m_path, relative.substr(0, slash),
                                           kSubFolderFlags, 0, parent);
  if (err.IsError()) return err.Push(FX_HERE);
  at = parent.Get();
  return CZuError::Success();
}

CZuError SweepFolder::Status(const std::string& relative, struct stat& status) const {
  FXConfinedPath::Fd parent;
  int at = -1;
  std::string leaf;
  CZuError err = Parent(relative, parent, at, leaf);
  if (err.IsError()) return err.Push(FX_HERE);
  if (FXOs::Get().Fstatat(at, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read the status of [%s]",
                                   PathOf(relative).c_str());
  return CZuError::Success();
}

// False covers every failure as well as other kinds of entry, so it does not prove the name is
// missing.
bool SweepFolder::IsRegularFile(const std::string& relative) const {
  struct stat st {};
  return !Status(relative, st).IsError() && S_ISREG(st.st_mode);
}

CZuError SweepFolder::OpenFolder(const std::string& relative, FXConfinedPath::Fd& fd) const {
  CZuError err = FXConfinedPath::OpenBelow(m_fd.Get(), m_path, relative, kSubFolderFlags, 0, fd);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError SweepFolder::List(const std::string& relative, const std::string& pattern,
                           std::vector<std::string>& names) const {
  names.clear();
  // Declared outside the branch because at borrows its descriptor until the listing is done.
  FXConfinedPath::Fd below;
  int at = m_fd.Get();
  if (!relative.empty()) {
    CZuError err = OpenFolder(relative, below);
    if (err.IsError()) return err.Push(FX_HERE);
    at = below.Get();
  }
  std::vector<std::string> all;
  CZuError err = ListFolderAt(at, PathOf(relative), all);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& name : all)
    if (CZuDirectory::MatchWildcard(name.c_str(), pattern.c_str(), false)) names.push_back(name);
  return CZuError::Success();
}

CZuError SweepFolder::ReadFile(const std::string& relative, std::string& text) const {
  text.clear();
  FXConfinedPath::Fd parent;
  int at = -1;
  std::string leaf;
  CZuError err = Parent(relative, parent, at, leaf);
  if (err.IsError()) return err.Push(FX_HERE);
  FXOs& os = FXOs::Get();
  // O_NOFOLLOW makes a link as the last component fail with ELOOP; Parent has dealt with the
  // folders before it.
  FXConfinedPath::Fd file(os.Openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (file.Get() < 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", PathOf(relative).c_str());
  struct stat st {};
  if (os.Fstat(file.Get(), &st) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read the status of [%s]",
                                   PathOf(relative).c_str());
  // Checked on the open descriptor, so the answer holds for the very file that is read below.
  if (!S_ISREG(st.st_mode))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not a regular file",
                                   PathOf(relative).c_str());
  char buffer[65536];
  // One read may return less than asked, so only 0 means the end: 100000 bytes may come as 65536,
  // 34464 and then 0. After an error, text keeps what was read so far.
  for (;;) {
    const ssize_t got = os.Read(file.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read [%s]",
                                     PathOf(relative).c_str());
    if (got == 0) return CZuError::Success();
    text.append(buffer, static_cast<size_t>(got));
  }
}

CZuError SweepFolder::WriteFile(const std::string& relative, const std::string& text,
                                bool sync) const {
  FXConfinedPath::Fd parent;
  int at = -1;
  std::string leaf;
  CZuError err = Parent(relative, parent, at, leaf);
  if (!err.IsError()) {
    const size_t slash = relative.rfind('/');
    // Names the folder that at stands for: "a/b.txt" gives the path of "a", and "b.txt" the sweep
    // path itself.
    err = FXFile::WriteFileIntoPlaceAt(
        at, slash == std::string::npos ? m_path : PathOf(relative.substr(0, slash)), leaf, text,
        sync);
  }
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The content passes through memory whole, and only bytes are carried over, not the mode or times
// of from. When the read fails, to is not touched.
CZuError SweepFolder::CopyWithin(const std::string& from, const std::string& to) const {
  std::string text;
  CZuError err = ReadFile(from, text);
  if (!err.IsError()) err = WriteFile(to, text);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError SweepFolder::RemoveFile(const std::string& relative) const {
  FXConfinedPath::Fd parent;
  int at = -1;
  std::string leaf;
  CZuError err = Parent(relative, parent, at, leaf);
  if (err.IsError()) return err.Push(FX_HERE);
  // Without AT_REMOVEDIR a folder is refused, and a missing name is an error here, unlike in
  // EmptyFolderAt.
  if (FXOs::Get().Unlinkat(at, leaf.c_str(), 0) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]",
                                   PathOf(relative).c_str());
  return CZuError::Success();
}

CZuError SweepFolder::MakeFolder(const std::string& relative) const {
  FXConfinedPath::Fd parent;
  int at = -1;
  std::string leaf;
  CZuError err = Parent(relative, parent, at, leaf);
  if (err.IsError()) return err.Push(FX_HERE);
  // Making first and looking only on EEXIST leaves no gap between a check and the call. A folder
  // already there keeps its mode; 0700 applies to a new one.
  if (FXOs::Get().Mkdirat(at, leaf.c_str(), 0700) == 0) return CZuError::Success();
  const int code = errno;
  // Zeroed so that, if the look fails, the link test below is false and the saved EEXIST is
  // reported.
  struct stat st {};
  if (code == EEXIST && FXOs::Get().Fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    return CZuError::Success();
  if (code == EEXIST && S_ISLNK(st.st_mode))
    return FXErrorUtil::ErrorErrNo(FX_HERE, ELOOP, "[%s] is a symbolic link",
                                   PathOf(relative).c_str());
  return FXErrorUtil::ErrorErrNo(FX_HERE, code, "Failed to create folder [%s]",
                                 PathOf(relative).c_str());
}

CZuError SweepFolder::RemoveEmptyFolder(const std::string& relative) const {
  FXConfinedPath::Fd parent;
  int at = -1;
  std::string leaf;
  CZuError err = Parent(relative, parent, at, leaf);
  if (err.IsError()) return err.Push(FX_HERE);
  if (FXOs::Get().Unlinkat(at, leaf.c_str(), AT_REMOVEDIR) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]",
                                   PathOf(relative).c_str());
  return CZuError::Success();
}

// Empties the folder, then removes it by name from the same parent descriptor. A failure midway
// leaves the rest in place, and a file added after the emptying makes the last step fail with
// ENOTEMPTY.
CZuError SweepFolder::RemoveFolder(const std::string& relative) const {
  FXConfinedPath::Fd parent;
  int at = -1;
  std::string leaf;
  CZuError err = Parent(relative, parent, at, leaf);
  if (err.IsError()) return err.Push(FX_HERE);
  FXConfinedPath::Fd folder;
  err = FXConfinedPath::OpenBelow(at, m_path, leaf, kSubFolderFlags, 0, folder);
  if (!err.IsError()) err = EmptyFolderAt(folder.Get(), PathOf(relative));
  if (err.IsError()) return err.Push(FX_HERE);
  if (FXOs::Get().Unlinkat(at, leaf.c_str(), AT_REMOVEDIR) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]",
                                   PathOf(relative).c_str());
  return CZuError::Success();
}

CZuError SweepFolder::SyncFileSystem() const {
  // The descriptor only picks the file system: the call waits for everything unwritten there, not
  // just for this folder's files.
  if (FXOs::Get().Syncfs(m_fd.Get()) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to flush the file system of [%s]",
                                   m_path.c_str());
  return CZuError::Success();
}

}  // namespace I2
