#include "shipping/log_file_admission.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "foundation/os.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"

namespace I2 {

namespace {

// realpath(3): the path with every link, "." and ".." resolved.
CZuError Resolve(const std::string& path, std::string& resolved) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to resolve the path [%s]",
                                   path.c_str());
  }
  resolved = real.get();
  return CZuError::Success();
}

bool IsInside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

CZuError ResolveLogFolder(const std::string& folder, std::string& resolved) {
  std::string cache, realCache, realFolder;
  CZuError err = IndexDirManager::Instance()->GetIndexCacheLocation(1, cache);
  if (!err.IsError()) err = Resolve(cache, realCache);
  if (!err.IsError()) err = Resolve(folder, realFolder);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!IsInside(realFolder, realCache)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Log folder [%s] lies outside the index cache [%s]",
                                   realFolder.c_str(), realCache.c_str());
  }
  resolved = std::move(realFolder);
  return CZuError::Success();
}

CZuError AdmitLogFile(const std::string& path, const std::string& resolvedFolder,
                      std::string& name) {
  std::string real;
  CZuError err = Resolve(path, real);
  if (err.IsError()) return err.Push(FX_HERE, "Refused log file [%s]", path.c_str());
  if (CZuPath::GetParent(real) != resolvedFolder) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Refused log file [%s]: it does not lie in the stream's log "
                                   "folder [%s]",
                                   path.c_str(), resolvedFolder.c_str());
  }
  struct stat st {};
  if (FXOs::Get().Stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Refused log file [%s]: not a regular file",
                                   path.c_str());
  }
  name = CZuPath::GetBaseName(real);
  return CZuError::Success();
}

}  // namespace I2
