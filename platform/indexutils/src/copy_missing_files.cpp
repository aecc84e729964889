/*
 * Fills a destination folder with the files it lacks and leaves what is already there alone.
 * CopyInto lists the source and decides per entry, and CopyFile writes a hidden temporary file
 * that gets its final name once it is complete. The first error ends the run; files copied before
 * it stay, so running again carries on with those still missing.
 */
#include "indexutils/copy_missing_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/fx_file.h"
#include "foundation/os.h"

namespace I2::Utils {

namespace {

// Matches the names CopyFile gives its unfinished copies, such as ".a.123.part", so leftovers in a
// source are not copied on. A visible "a.part" is an ordinary file.
bool IsTemporary(const std::string& name) {
  auto endsWith = [&](const char* tail) {
    const std::string t(tail);
    return name.size() > t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
  };
  return name[0] == '.' && (endsWith(".part") || endsWith(".tmp"));
}

// Has to be called right after the failing call, while errno still belongs to it. EIO stands in
// when errno is 0, as it may be after a write of no bytes.
CZuError OsError(const FXCodeLocation& where, const char* what, const std::string& path) {
  return FXErrorUtil::ErrorErrNo(where, errno != 0 ? errno : EIO, "%s [%s]", what, path.c_str());
}

// A real folder (not a link to one).
CZuError RealFolder(const std::string& path) {
  struct stat st {};
  if (FXOs::Get().Lstat(path.c_str(), &st) != 0) return OsError(FX_HERE, "Can't look at", path);
  if (!S_ISDIR(st.st_mode))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not a folder", path.c_str());
  return CZuError::Success();
}

CZuError CopyFile(const std::string& from, const std::string& folder, const std::string& name) {
  const std::string to = folder + "/" + name;
  // The temporary file lies in the destination folder, so it is on the same file system as its
  // final name. The process id keeps two processes from choosing the same name.
  const std::string temp = folder + "/." + name + "." + std::to_string(::getpid()) + ".part";
  // CopyInto saw a regular file here; O_NOFOLLOW makes the open fail if a link has taken its place
  // since.
  const int in = FXOs::Get().Open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (in < 0) return OsError(FX_HERE, "Can't open", from);
  const int out =
      FXOs::Get().Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // The error is built before the close, which could change errno.
    CZuError err = OsError(FX_HERE, "Can't create", temp);
    FXOs::Get().Close(in);
    return err;
  }
  CZuError err;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = FXOs::Get().Read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = OsError(FX_HERE, "Can't read", from);
      break;
    }
    if (got == 0) break;
    // A write may take less than it is offered: of 65536 bytes read, 40000 may go out first and
    // the other 25536 on the next turn. A result of 0 counts as an error, since retrying it could
    // loop without end.
    for (ssize_t done = 0; done < got && !err.IsError();) {
      const ssize_t n = FXOs::Get().Write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) err = OsError(FX_HERE, "Can't write", temp);
      else done += n;
    }
    if (err.IsError()) break;
  }
  // A failed close can be the first sign of lost data, so it prevents publishing. An earlier error
  // is kept in preference to this one.
  if (FXOs::Get().Close(out) != 0 && !err.IsError()) err = OsError(FX_HERE, "Can't close", temp);
  FXOs::Get().Close(in);
  // The place may have been taken while copying: what is there stays.
  struct stat st {};
  if (!err.IsError() && FXOs::Get().Lstat(to.c_str(), &st) != 0)
    err = FXFile::PublishFile(temp, to);
  // Runs whatever the outcome, so that a failed or needless copy leaves no temporary file behind.
  FXOs::Get().Unlink(temp.c_str());
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError CopyInto(const std::string& source, const std::string& destination, bool recursive) {
  DIR* dir = FXOs::Get().OpenDir(source.c_str());
  if (dir == nullptr) return OsError(FX_HERE, "Can't list", source);
  // The names are collected and the folder closed before any copying, so descending into
  // subfolders does not keep a handle open per level.
  std::vector<std::string> names;
  CZuError err;
  for (;;) {
    std::string name;
    unsigned char type = 0;
    bool end = false;
    if (FXOs::Get().ReadDir(dir, &name, &type, &end) != 0) {
      err = OsError(FX_HERE, "Can't list", source);
      break;
    }
    if (end) break;
    if (name != "." && name != ".." && !IsTemporary(name)) names.push_back(name);
  }
  FXOs::Get().CloseDir(dir);
  if (err.IsError()) return err;
  for (const std::string& name : names) {
    const std::string from = source + "/" + name;
    const std::string to = destination + "/" + name;
    struct stat st {};
    if (FXOs::Get().Lstat(from.c_str(), &st) != 0) return OsError(FX_HERE, "Can't look at", from);
    // Links, devices and other kinds of entry are passed over without an error, and so are folders
    // when recursive is off.
    if (S_ISREG(st.st_mode)) {
      struct stat there {};
      // Anything by this name counts as present, even a link or a folder; contents are not
      // compared. Just ENOENT proves the name free.
      if (FXOs::Get().Lstat(to.c_str(), &there) == 0) continue;
      if (errno != ENOENT) return OsError(FX_HERE, "Can't look at", to);
      err = CopyFile(from, destination, name);
    } else if (S_ISDIR(st.st_mode) && recursive) {
      err = FXFolder::CreateDurably(to, 0700);
      // Looked at again after creation so that the copy does not descend through a link standing
      // at this name.
      if (!err.IsError()) err = RealFolder(to);
      if (!err.IsError()) err = CopyInto(from, to, recursive);
    }
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

}  // namespace

CZuError CopyMissingFiles(const std::string& source, const std::string& destination,
                          bool recursive) {
  CZuError err = RealFolder(source);
  if (!err.IsError()) err = RealFolder(destination);
  if (!err.IsError()) err = CopyInto(source, destination, recursive);
  if (err.IsError()) return err.Push(FX_HERE, "Can't copy [%s] into [%s]", source.c_str(), destination.c_str());
  return CZuError::Success();
}

}  // namespace I2::Utils
