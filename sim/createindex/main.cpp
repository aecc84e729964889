// createIndex -UpgradeV2ByAfile nothing -afileId N -hgId H -cn CLIENT -vm MACHINE
//
// The index-upgrade tool of a test site, installed as
// <site>/install/DataMover/createIndex: it writes the job folders of the
// old-kind archive file N (from the site's media) into the index cache of
// MACHINE, each file under a hidden temporary name renamed into place;
// names that would leave the cache are refused and nothing outside it is
// written. Its arguments are recorded one per line in createIndex.args
// beside it, its process id in createIndex.pid. Exit 0 when done, 1 for an unknown archive file or a failed
// restore, 2 for bad arguments. Beside it, createIndex.exit (a number)
// makes it exit with that code at once, and createIndex.hang makes it wait
// while that file is there (or until it is ended).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/restore_files.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"
#include "sitestore/site_store.h"

namespace {

constexpr char kInstalledAs[] = "/install/DataMover/createIndex";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const size_t at = self.rfind(kInstalledAs);
  if (at == std::string::npos || at + sizeof kInstalledAs - 1 != self.size()) {
    std::fprintf(stderr, "createIndex: not installed in a site\n");
    return 2;
  }
  const std::string site = self.substr(0, at);
  {
    std::ofstream record(self + ".args.tmp");
    for (int i = 1; i < argc; ++i) record << argv[i] << "\n";
  }
  std::rename((self + ".args.tmp").c_str(), (self + ".args").c_str());
  {
    std::ofstream pid(self + ".pid.tmp");
    pid << getpid();
  }
  std::rename((self + ".pid.tmp").c_str(), (self + ".pid").c_str());
  const std::string forcedExit = ReadFile(self + ".exit");
  if (!forcedExit.empty()) return std::atoi(forcedExit.c_str());
  while (access((self + ".hang").c_str(), F_OK) == 0) usleep(20000);

  std::string afile, machine;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-afileId") afile = argv[++i];
    else if (arg == "-vm") machine = argv[++i];
  }
  if (afile.empty() || machine.empty()) return 2;
  PlatformSite::Set(site, machine);
  if (I2::IndexDirManager::Instance()->Initialize(machine, 1).IsError()) return 1;
  std::shared_ptr<SiteStore> store;
  SiteArchiveFile file;
  bool found = false;
  const uint64_t id = std::strtoull(afile.c_str(), nullptr, 10);
  if (SiteStore::Shared(store).IsError() || store->GetArchiveFile(id, found, file).IsError() ||
      !found || file.state != "closed") {
    std::fprintf(stderr, "createIndex: unknown archive file %s\n", afile.c_str());
    return 1;
  }
  std::string root;
  if (I2::IndexDirManager::Instance()->GetIndexCacheLocation(1, root).IsError()) return 1;
  // The job folders are restored where they were written in the cache.
  TXRestoreFiles restore;
  const std::string jobLogs = root + "/JobLogs";
  const char* paths[] = {jobLogs.c_str()};
  ArchiveFileId_t identity;
  identity.hubgroupId = file.hubgroupId;
  identity.archiveFileId = static_cast<uint32_t>(id);
  const bool done = restore.init(machine.c_str(), machine.c_str(), "upgrade", 0, 0, 0, 0, 0, 0,
                                 0) == 1 &&
                    restore.setRestoreParameters(paths, 1, nullptr, nullptr, 0, 0) == 1 &&
                    restore.restoreAllFiles(identity) == 1 && restore.waitForCompletion() == 1;
  (void)restore.finalize(done ? 0 : 1, 0);
  return done ? 0 : 1;
}
