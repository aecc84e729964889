/*
 * Offers file and folder operations on paths, without state between calls. Simple ones go straight
 * to FXOs::Get(), while copying and temp names go to the fxos helpers of file_copy.h and folder
 * removal goes to CZuDirectory. Where a descriptor is closed after a failure, errno is saved
 * before the close.
 */
#include "foundation/fx_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "file_copy.h"
#include "foundation/directory.h"
#include "foundation/os.h"
#include "os_error.h"

bool FXFile::DoesFileExist(const std::string& path) {
  struct stat st;
  // Whatever is not a folder counts, a device or FIFO included. A dangling link, or a path that
  // cannot be examined, counts as absent.
  return FXOs::Get().Stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

CZuError FXFile::RemoveFile(const std::string& path) {
  if (FXOs::Get().Unlink(path.c_str()) != 0) return fxos::Failure(FX_HERE, errno, "unlink", path);
  return CZuError::Success();
}

int FXFolder::DoesFolderExist(const std::string& path) {
  struct stat st;
  return FXOs::Get().Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

CZuError FXFolder::SyncFileSystem(const std::string& path) {
  FXOs& os = FXOs::Get();
  // The folder only serves to pick the file system: syncfs writes out everything on it, not just
  // this folder.
  const int fd = os.Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return fxos::Failure(FX_HERE, errno, "open", path);
  const int synced = os.Syncfs(fd);
  const int saved = errno;
  os.Close(fd);
  if (synced != 0) return fxos::Failure(FX_HERE, saved, "syncfs", path);
  return CZuError::Success();
}

CZuError FXFile::TXCopyFile(const std::string& from, const std::string& to, int) {
  CZuError err = fxos::CopyRegularFile(from, to);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

bool FXFile::IsCopyTempName(const std::string& name, int64_t& writerPid) {
  return fxos::ParseCopyTempName(name, writerPid);
}

bool FXFile::IsWriteTempName(const std::string& name, std::string& target) {
  return fxos::ParseWriteTempName(name, target);
}

CZuError FXFile::TXMoveFileEx(const std::string& from, const std::string& to, int) {
  // A rename does not cross file systems; it fails with EXDEV and no copy is tried. Nothing is
  // synced either.
  if (FXOs::Get().Rename(from.c_str(), to.c_str()) != 0)
    return fxos::Failure(FX_HERE, errno, "rename", from);
  return CZuError::Success();
}

CZuError FXFile::TXGetFileSize(const std::string& path, uint64_t& size) {
  struct stat st {};
  // Lstat does not follow links, so for a link the size is the length of its text.
  if (FXOs::Get().Lstat(path.c_str(), &st) != 0) return fxos::Failure(FX_HERE, errno, "lstat", path);
  size = static_cast<uint64_t>(st.st_size);
  return CZuError::Success();
}

CZuError FXFile::RemoveFolder(const std::string& path, int) {
  CZuError err = CZuDirectory::Remove(path, true, false);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError FXFile::txfopen(auto_fileptr& holder, const std::string& path, const char* mode) {
  // Only the exact mode "r" is accepted; even "rb" is refused.
  if (mode == nullptr || std::strcmp(mode, "r") != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Unsupported mode for [%s]", path.c_str());
  FXOs& os = FXOs::Get();
  const int fd = os.Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return fxos::Failure(FX_HERE, errno, "open", path);
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was wanted for the open alone. It is cleared so that reads through the stream wait
  // for data as usual.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* stream = ::fdopen(fd, "r");
  if (stream == nullptr) {
    const int saved = errno;
    // A failed fdopen leaves the descriptor with this method, so it is closed here; after success
    // the stream owns it.
    os.Close(fd);
    return fxos::Failure(FX_HERE, saved, "fdopen", path);
  }
  holder.reset(stream);
  return CZuError::Success();
}
