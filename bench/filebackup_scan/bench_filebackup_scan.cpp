// bench_filebackup_scan: 100,000 files of 1 KiB in 1,000 timestamp folders
// (all older than two hours) of one sweep path, scanned by the file backup
// job's DoScan under the MySQL policy, against
// `find SWEEP -mindepth 2 -type f ! -name '*.tmp' ! -name '*.xml'
//  -printf '%s %T@ %p\n' > list` on the same tree in the same run, caches
// warm for both (one lstat per file: the scan needs each file's size and
// time). Both must list the same files. Prints scan_files_per_s,
// find_files_per_s, peak_rss_mib, then scan_vs_find.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_site.h"
#include "filebackup/backup_files_job.h"
#include "sitestore/site_store.h"

namespace {

// Makes a sweep tree of small dump files, registers its mount path in the site store, and in each
// round times the file backup job's scan and then a find command over the same tree. Each side
// writes a list with one line per file, and a round counts only if both lists have exactly as many
// lines as files were made. One find runs before the rounds so that neither side pays for cold
// caches. The scan writes its list into the sweep folder itself, so old lists are removed before
// each round.
constexpr const char kBench[] = "bench_filebackup_scan";
constexpr const char kClient[] = "client1";
constexpr const char kGuid[] = "bench-set";
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 3;
constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;

using benchsupport::Clock;

// The job as the service will run it: its own command line parsed first.
class BenchJob : public I2::BackupFilesInLogManager {
 public:
  using BackupFilesInLogManager::BackupFilesInLogManager;
  // Makes the inherited parsing step callable from main, which has to run it before DoScan.
  CZuError ParseOwnCommandLine() { return parseCmdArguments(m_backupObj); }
};

// Builds the request the job is constructed from. The 12 in "-a 2:12" is the id under which main
// adds the mount path, and kGuid is also the sweep folder's name; a change to either has to be
// made in both places.
JobManager::ArchiveIndexParam Request(int64_t jobId) {
  JobManager::ArchiveIndexParam request;
  request.setint64(1, 1, 2, kTag, 0xabf829);
  request.setint64(2, 2, jobId, kTag, 0x9a9b8);
  request.setstring(8, 11, kGuid, kTag, 0xe949e9);
  TxEntities::ClientEntity client;
  client.setstring(1, 1, kClient, TxEntities::ClientEntity::kTag, 0xb304f6);
  request.setObjectAccessor(client, 10, 16, kTag, 0xd2cae4);
  request.setstring(13, 19, "-j " + std::to_string(jobId) + " -a 2:12", kTag, 0x2dd0e0);
  request.setint64(16, 28, 104, kTag, 0xad84fb);
  return request;
}

bool MakeTree(const std::string& sweep) {
  // The age is carried by the folder's name: folder f is called old - f, ten hours or more before
  // now and different for each f. The files themselves have fresh modification times.
  const long long old = static_cast<long long>(std::time(nullptr)) - 10 * 3600;
  const std::string block(1024, 'd');
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = sweep + "/" + std::to_string(old - f);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string path = folder + "/dump" + std::to_string(i) + ".sql";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        return false;
      ::close(fd);
    }
  }
  return true;
}

size_t LineCount(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Without this, LineCount could read the list of an earlier round and hide a scan that wrote none.
// It runs before the clock starts.
void RemoveCollectFiles(const std::string& sweep) {
  for (const auto& e : std::filesystem::directory_iterator(sweep))
    if (e.path().filename().string().rfind("collecttot", 0) == 0) std::filesystem::remove(e.path());
}

}  // namespace

int main() {
  benchsupport::TempSite site("lmbench-fbscan");
  if (site.Root().empty() || !benchsupport::SetUpSite(kBench, site.Root(), kClient, {}, {}))
    return 1;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  SiteMountPath mount;
  mount.directory = site.Root() + "/mnt/m";
  mount.moverClientId = 9;
  // The store may be used only if Shared succeeded; each step is skipped once an earlier one has
  // failed, and the first error is the one reported.
  if (!err.IsError()) err = store->SetClientId(kClient, 5);
  if (!err.IsError()) err = store->AddMountPath(12, mount);
  if (err.IsError()) {
    benchsupport::Fail(kBench, "site store", err);
    return 1;
  }
  const std::string sweep = mount.directory + "/TX_APP_DUMPS/" + kGuid;
  if (!MakeTree(sweep)) {
    std::fprintf(stderr, "%s: cannot make the tree\n", kBench);
    return 1;
  }
  const size_t files = static_cast<size_t>(kFolders) * kFilesPerFolder;
  const std::string list = site.Root() + "/list";
  // With -mindepth 2 find passes over files lying directly in the sweep folder, such as the scan's
  // own collecttot lists. The redirection empties the list file on each run, so counts do not add
  // up over rounds.
  const std::string find = "find '" + sweep +
                           "' -mindepth 2 -type f ! -name '*.tmp' ! -name '*.xml' -printf '%s %T@ "
                           "%p\\n' > '" + list + "'";
  if (std::system(find.c_str()) != 0) return 1;  // warms the caches
  benchsupport::Figures figures;
  for (int round = 0; round < kRounds; ++round) {
    RemoveCollectFiles(sweep);
    auto start = Clock::now();
    {
      // The inner block ends the job's life before the time is taken, so building the job,
      // parsing, scanning and destroying it are all measured.
      BenchJob job(Request(100 + round));
      err = job.ParseOwnCommandLine();
      if (!err.IsError()) err = job.DoScan();
      if (err.IsError()) {
        benchsupport::Fail(kBench, "scan", err);
        return 1;
      }
    }
    const double scanSecs = benchsupport::Seconds(start);
    const size_t listed = LineCount(sweep + "/collecttot1.txf");
    start = Clock::now();
    if (std::system(find.c_str()) != 0) return 1;
    const double findSecs = benchsupport::Seconds(start);
    // Comparing both with the 100,000 files made, and not just with each other, also catches a
    // file that both sides missed.
    if (listed != files || LineCount(list) != files) {
      std::fprintf(stderr, "%s: the scan listed %zu files, find %zu, of %zu\n", kBench, listed,
                   LineCount(list), files);
      return 1;
    }
    figures.ours.push_back(files / scanSecs);
    figures.baseline.push_back(files / findSecs);
  }
  benchsupport::PrintFigure("scan_files_per_s", figures.Ours(), 0);
  benchsupport::PrintFigure("find_files_per_s", figures.Baseline(), 0);
  // This is the peak of the process that ran the scans; find runs as a child and is not included.
  benchsupport::PrintFigure("peak_rss_mib", benchsupport::PeakRssMib(::getpid()), 1);
  benchsupport::PrintFigure("scan_vs_find", figures.Ratio(), 2);
  return 0;
}
