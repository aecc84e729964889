/*
 * Replaces a file's content by way of a temporary file in the same folder. The text is written and
 * closed completely before PublishFile puts it over the target, and an error after the temporary
 * file was created removes it again.
 */
#include "replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/file.h"
#include "foundation/fx_file.h"

namespace I2::Utils {

namespace {

std::atomic<uint64_t> g_replaceCounter{0};

}  // namespace

CZuError ReplaceFileContent(const std::string& path, const std::string& text, mode_t mode) {
  const size_t slash = path.rfind('/');
  // A bare file name means the current folder.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string temp = folder + "/." + name + "." + std::to_string(::getpid()) + "." +
                           std::to_string(g_replaceCounter.fetch_add(1)) + ".tmp";
  CZuError err;
  {
    CZuFile file;
    // O_EXCL makes an existing temporary name an error instead of overwriting it, and O_NOFOLLOW
    // refuses a symbolic link. The return below skips the delete, since such a file was not made
    // by this call.
    err = file.Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<int>(mode));
    if (err.IsError()) return err.Push(FX_HERE, "Failed to create [%s]", temp.c_str());
    size_t written = 0;
    err = file.Write(text.data(), text.size(), &written);
    if (!err.IsError() && written != text.size())
      err = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Short write to [%s]", temp.c_str());
    // Closed even after a failed write, but a write error takes precedence over a close error.
    CZuError closed = file.Close();
    if (!err.IsError()) err = closed;
  }
  if (!err.IsError()) err = FXFile::PublishFile(temp, path);
  if (err.IsError()) {
    (void)CZuFile::Delete(temp, true);
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

}  // namespace I2::Utils
