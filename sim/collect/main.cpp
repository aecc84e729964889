// lm-sim-collect: collects one job's logs into this machine's index cache
// from the log managers of storage servers, as the archive of a job does
// after its backup (PostBackupLogsHelper::FetchLogsfromDataMovers).
//
//   lm-sim-collect --site DIR --client NAME --job N --backupset B
//                  --from CLIENT ... [--hubgroup N] [--db NAME] [--retries]
//
// It plays machine NAME; each --from names a storage server whose log
// manager the launcher starts on demand. With --retries the launch retry
// settings of the site are used. It prints "lm-sim-collect done <seconds>"
// or "lm-sim-collect failed <error>", then "lm-sim-collect peak_rss_mib=<n>".
//
// Exit status: 0 collected; 1 the collection failed; 2 bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"
#include "network/host_names.h"
#include "runtime/ev_debug.h"
#include "shipping/post_backup_logs_helper.h"

namespace {

struct Options {
  std::string site;
  std::string client;
  uint64_t jobId = 0;
  std::string backupSet;
  std::vector<std::string> sources;
  unsigned int hubgroupId = 1;
  std::string db;
  bool retries = false;
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "lm-sim-collect: %s\n"
               "usage: lm-sim-collect --site DIR --client NAME --job N --backupset B\n"
               "         --from CLIENT ... [--hubgroup N] [--db NAME] [--retries]\n",
               why);
  return 2;
}

std::string Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--retries") {
      o.retries = true;
      continue;
    }
    if (i + 1 >= argc) return arg + " wants a value";
    const std::string value = argv[++i];
    if (arg == "--site") o.site = value;
    else if (arg == "--client") o.client = value;
    else if (arg == "--backupset") o.backupSet = value;
    else if (arg == "--from") o.sources.push_back(value);
    else if (arg == "--db") o.db = value;
    else if (arg == "--job") o.jobId = std::strtoull(value.c_str(), nullptr, 10);
    else if (arg == "--hubgroup") o.hubgroupId = static_cast<unsigned int>(std::strtoul(value.c_str(), nullptr, 10));
    else return "unknown option " + arg;
  }
  if (o.site.empty() || o.client.empty() || o.backupSet.empty() || o.sources.empty())
    return "--site, --client, --backupset and --from are required";
  return std::string();
}

double PeakRssMib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const std::string why = Parse(argc, argv, o);
  if (!why.empty()) return Usage(why.c_str());
  PlatformSite::Set(o.site, o.client);
  EvDebug::SetProcessLogName("Collect");
  CZuError err = I2::IndexDirManager::Instance()->Initialize(o.client, 1);
  std::string jobLogDir;
  if (!err.IsError())
    err = I2::IndexDirManager::Instance()->GetJobLogDir("", o.hubgroupId, o.backupSet, o.jobId,
                                                       jobLogDir, 0);
  const auto start = std::chrono::steady_clock::now();
  if (!err.IsError()) {
    std::set<std::pair<std::string, int>> sources;
    for (const std::string& source : o.sources)
      sources.emplace(MangleHostName(source, source, 0, 0), 0);
    std::vector<unsigned int> jobIds, validIds;
    bool connectFailed = false;
    I2::PostBackupLogsHelper helper;
    err = helper.FetchLogsfromDataMovers(o.hubgroupId, o.jobId, 0, o.backupSet, jobLogDir, sources,
                                         jobIds, validIds, o.client, connectFailed,
                                         o.db.empty() ? nullptr : o.db.c_str(), o.retries);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err.IsError())
    std::printf("lm-sim-collect failed %s\n", err.AsString(kErrorFormatMessages).c_str());
  else
    std::printf("lm-sim-collect done %.3f\n", seconds);
  std::printf("lm-sim-collect peak_rss_mib=%.1f\n", PeakRssMib());
  return err.IsError() ? 1 : 0;
}
