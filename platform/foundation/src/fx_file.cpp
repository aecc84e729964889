#include "foundation/fx_file.h"

#include <cerrno>

#include "foundation/os.h"
#include "os_error.h"

bool FXFile::DoesFileExist(const std::string& path) {
  struct stat st;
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
