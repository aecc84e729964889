// MediaFixture: a site whose machine has an index cache, with verbs to
// write cache files, back them up into an archive file and restore them.
// Tests run one at a time (the site is process-wide).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "testsupport/site_fixture.h"

namespace mediatest {

class MediaFixture : public testsupport::SiteFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // <cache>/relative
  std::string CachePath(const std::string& relative) const { return cache_ + "/" + relative; }
  // Writes size pseudo-random bytes (seeded by relative) to the cache file.
  std::string WriteCacheFile(const std::string& relative, size_t size);
  static std::string ReadFile(const std::string& path);
  static bool Exists(const std::string& path);
  // The names in a folder (hidden ones too), sorted.
  static std::vector<std::string> ListDir(const std::string& path);

  // Allocates "IdxLogs_V1" for job 4711, adds each cache-relative file and
  // closes it; the id (0 when allocation failed). closeResult: closeAfile's.
  uint64_t Archive(const std::vector<std::string>& relatives, int& closeResult);
  // Restores the archive file's items under the cache folders; the result of
  // restoreAllFiles (1 = restored).
  int Restore(uint64_t afileId, const std::vector<std::string>& folders);
  std::string MediaDir() const { return Root() + "/media"; }
  std::string MediaFile(uint64_t afileId) const {
    return MediaDir() + "/" + std::to_string(afileId) + ".tar";
  }

  std::string cache_;
};

}  // namespace mediatest
