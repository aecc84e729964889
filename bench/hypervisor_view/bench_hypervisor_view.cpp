// bench_hypervisor_view: GenerateHyperVisorView, in process, for a job whose
// job manager lists 20,000 virtual machines (the list read, the archive file
// created, 20,001 items with their GUIDs and descriptions built and written).
// Against: the index logging client alone writing the same 20,001 commands
// (read back from the views' logs and built beforehand) into a stream of the
// same job. The view's rounds run first and the process's peak memory is
// taken after them: the writer's 20,001 commands held in memory would
// otherwise be counted against the view. Prints view_items_per_s,
// writer_items_per_s, peak_rss_mib and view_vs_writer (view rate over writer
// rate) last.

#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/hypervisor_view.h"
#include "backup/backup_base.h"
#include "bench_figures.h"
#include "bench_site.h"
#include "foundation/file.h"
#include "indexclient/idx_logging_client.h"
#include "indexutils/index_dir_manager.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_token.h"
#include "messages/message_classes.h"
#include "messages/message_file_handler.h"
#include "sitestore/site_store.h"

namespace {

using benchsupport::Clock;

constexpr char kBench[] = "bench_hypervisor_view";
constexpr char kMachine[] = "ma1";
constexpr char kToken[] = "bench-token-view";
constexpr long long kJob = 900;
constexpr int kVms = 20000;
constexpr int kRounds = 5;

bool SetUpJob(SiteStore& store) {
  SiteArchiveGroup group;
  group.groupNumber = 5;
  group.installationId = 2;
  group.dataType = 2;
  SiteManagedJob job;
  job.jobId = kJob;
  job.tokenDigest = JobTokenDigest(kToken);
  job.client = kMachine;
  job.backupSet = "bs";
  std::vector<SiteJobVm> vms(kVms);
  for (int i = 0; i < kVms; ++i) {
    vms[i].guid = "5f0c2a4e-0000-4000-8000-" + std::to_string(100000000000 + i);
    vms[i].dbGroup = "vmgroup" + std::to_string(i % 16);
    vms[i].description = "vm " + std::to_string(i);
    vms[i].size = 1ll << 30;
    vms[i].sizeSet = true;
  }
  CZuError err = store.PutArchiveGroup(group);
  if (!err.IsError()) err = store.PutManagedJob(job);
  if (!err.IsError()) err = store.PutJobVms(kJob, vms);
  return err.IsError() ? benchsupport::Fail(kBench, "the job manager's job", err) : true;
}

JobManager::ArchiveIndexParam Request() {
  constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
  JobManager::ArchiveIndexParam request;
  request.setint64(1, 1, 2, kTag, 0xabf829);
  request.setint64(2, 2, kJob, kTag, 0x9a9b8);
  request.setstring(8, 11, "bs", kTag, 0xe949e9);
  TxEntities::ClientEntity client;
  client.setstring(1, 1, kMachine, TxEntities::ClientEntity::kTag, 0xb304f6);
  request.setObjectAccessor(client, 10, 16, kTag, 0xd2cae4);
  return request;
}

// The writer's commands: kVms + 1 of those the views wrote (their logs
// under the database group's folder), so that both sides write the same
// commands.
bool ViewCommands(const std::string& groupDir, std::vector<Indexing::IdxCommand>& commands) {
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(groupDir))
    if (entry.path().filename().string().rfind("ActionLog_", 0) == 0)
      logs.push_back(entry.path());
  std::sort(logs.begin(), logs.end());
  for (const std::string& path : logs) {
    if (commands.size() > kVms) break;
    CZuFile file;
    if (file.Open(path, O_RDONLY, 0).IsError()) return false;
    WQMessageBaseFileHandler records(&file);
    WQMessageBase* read = nullptr;
    if (records.GetObjectFromFile(read) != kWQObjOk) return false;
    delete read;  // the header
    while (commands.size() <= kVms && records.GetObjectFromFile(read) == kWQObjOk) {
      std::unique_ptr<WQMessageBase> command(read);
      Indexing::IdxCommand copy;
      static_cast<WQMessageBase&>(copy) = *command;
      commands.push_back(std::move(copy));
    }
  }
  return commands.size() == kVms + 1;
}

// Seconds to write the view; negative on failure.
double View(JobManager::ArchiveIndexParam& request, const plfsBackupArgs& args,
            TXBkpJobClient& client) {
  std::vector<unsigned int> ids;
  const Clock::time_point start = Clock::now();
  {
    I2::HyperVisorViewGenerator generator(request, &args, &client);
    CZuError err = generator.GenerateHyperVisorView(ids);
    if (err.IsError()) {
      benchsupport::Fail(kBench, "the view", err);
      return -1;
    }
  }
  return benchsupport::Seconds(start);
}

// Seconds for the logging client alone; negative on failure.
double Writer(std::vector<Indexing::IdxCommand>& commands, int round) {
  const Clock::time_point start = Clock::now();
  I2::IdxLoggingClient writer;
  CZuError err = writer.InitializeParams(kJob, 0, "writer" + std::to_string(round), "", 0, 2,
                                         200107, 0, "", kMachine, "bs", true, false, nullptr,
                                         false, false);
  for (size_t i = 0; i < commands.size() && !err.IsError(); ++i)
    err = writer.GotCommand(commands[i]);
  if (!err.IsError()) err = writer.PushAllOpenLogsForPlayback();
  if (err.IsError()) {
    benchsupport::Fail(kBench, "the writer", err);
    return -1;
  }
  return benchsupport::Seconds(start);
}

}  // namespace

int main() {
  benchsupport::TempSite site("lmbench-view");
  const std::string root = site.Root();
  if (root.empty()) return 1;
  if (!benchsupport::SetUpSite(kBench, root, kMachine, {}, {kMachine})) return 1;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = I2::IndexDirManager::Instance()->Initialize("", 0);
  if (err.IsError()) {
    benchsupport::Fail(kBench, "the site", err);
    return 1;
  }
  if (!SetUpJob(*store)) return 1;
  TXBkpJobClient client;
  if (!client.init("cs", kJob, 1, 2, false, kToken)) {
    std::fprintf(stderr, "%s: the job client did not register\n", kBench);
    return 1;
  }
  JobManager::ArchiveIndexParam request = Request();
  plfsBackupArgs args;
  args.backupType = 1;
  args.appId = 1;
  benchsupport::Figures rates;  // ours: the view, baseline: the writer alone
  for (int round = 0; round < kRounds; ++round) {
    const double view = View(request, args, client);
    if (view <= 0) return 1;
    rates.ours.push_back((kVms + 1) / view);
  }
  const double peakMib = benchsupport::PeakRssMib(static_cast<int>(::getpid()));

  std::string jobLogDir;
  err = I2::IndexDirManager::Instance()->GetJobLogDir(kMachine, 2, "bs", kJob, jobLogDir, 0);
  std::vector<Indexing::IdxCommand> commands;
  if (err.IsError() || !ViewCommands(jobLogDir + "/bs", commands)) {
    std::fprintf(stderr, "%s: the view's commands could not be read back\n", kBench);
    return 1;
  }
  for (int round = 0; round < kRounds; ++round) {
    const double writer = Writer(commands, round);
    if (writer <= 0) return 1;
    rates.baseline.push_back((kVms + 1) / writer);
  }
  benchsupport::PrintFigure("view_items_per_s", rates.Ours(), 0);
  benchsupport::PrintFigure("writer_items_per_s", rates.Baseline(), 0);
  benchsupport::PrintFigure("peak_rss_mib", peakMib, 1);
  benchsupport::PrintFigure("view_vs_writer", rates.Ratio(), 2);
  return 0;
}
