/*
 * Computes a job's folder under the index cache root and fills it with files of reproducible
 * bytes. WriteRemoteCacheFiles takes the path from RemoteCacheJobFolder, which creates nothing
 * itself, then finishes each file before starting the next; the first error stops it and leaves
 * the earlier files in place.
 */
#include "rfc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/os.h"
#include "indexutils/hubgroup_id_mapper.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"

namespace simbackup {

CZuError RemoteCacheJobFolder(uint64_t jobId, const std::string& database, std::string& folder) {
  // The name becomes a path component below, so it is checked before any path is built.
  if (!I2::Utils::IsSafePathName(database))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Database [%s] is not a plain name",
                                   database.c_str());
  std::string root;
  CZuError err = I2::IndexDirManager::Instance()->GetIndexCacheLocation(0, root);
  if (err.IsError()) return err.Push(FX_HERE);
  folder = root + "/RemoteFileCache/" + std::to_string(I2::Utils::HubgroupIdMapper().getHubgroupId()) +
           "/" + database + "/" + std::to_string(jobId);
  return CZuError::Success();
}

CZuError WriteRemoteCacheFiles(uint64_t jobId, const std::string& database, int count,
                               size_t bytes) {
  std::string folder;
  CZuError err = RemoteCacheJobFolder(jobId, database, folder);
  if (!err.IsError()) err = CZuDirectory::Create(folder, true);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<unsigned char> data(bytes);
  for (int n = 0; n < count; ++n) {
    // Only the length of the database name enters the seed, so "db1" and "db2" get equal bytes for
    // the same job and index.
    uint32_t x = static_cast<uint32_t>(jobId * 2654435761u) ^ static_cast<uint32_t>(n * 40503u) ^
                 static_cast<uint32_t>(database.size() * 977u);
    for (unsigned char& b : data) {
      // Unsigned arithmetic wraps modulo 2^32 as the generator needs; higher bits are taken
      // because its low bits repeat quickly.
      x = x * 1103515245u + 12345u;
      b = static_cast<unsigned char>(x >> 16);
    }
    const std::string name = folder + "/loose_" + std::to_string(n) + ".dat";
    // The same folder keeps the rename within one file system, and the process id keeps two
    // writers' temporary files apart.
    const std::string temp = folder + "/.loose_" + std::to_string(n) + ".dat." +
                             std::to_string(getpid()) + ".tmp";
    CZuFile out;
    err = out.Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!err.IsError()) err = out.Write(data.data(), data.size(), nullptr);
    // Closing before the rename lets a close error keep the final name from appearing.
    if (!err.IsError()) err = out.Close();
    if (!err.IsError() && FXOs::Get().Rename(temp.c_str(), name.c_str()) != 0)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rename [%s]", temp.c_str());
    if (err.IsError()) return err.Push(FX_HERE, "Failed to write [%s]", name.c_str());
  }
  return CZuError::Success();
}

}  // namespace simbackup
