// lm-sim-backup: one backup job's streams against a log manager.
//
//   lm-sim-backup --site DIR --client NAME --job N --backupset B --db NAME ...
//                 [--streams N] [--logs N] [--log-kib K] [--items N]
//                 [--progress-interval S] [--log-manager CLIENT]
//                 [--backed-up-client NAME] [--flags N] [--skip-logging-client]
//                 [--await-playback SECONDS] [--index-server CLIENT] [--no-register]
//                 [--no-afiles] [--alt-db NAME] [--rfc-files N [--rfc-kib K]]
//                 [--print-taken] [--vm-parent]
//
// It plays machine NAME of the site as the job manager runs a job there:
// the job is recorded as running at the site store (reserving NAME and the
// log manager's machine) before the first stream. Each stream writes its
// log files into this machine's index cache and hands them to the log
// manager of CLIENT (default NAME), sends --items commands as log items,
// commits and ends. The job stays running after its streams, as the job
// manager keeps a backup job running through its archive phase (a log
// manager started again meanwhile resumes its uploads); the archive's
// completion or the job manager's end ends it (lm-sim-jobmgr). --no-register
// leaves the site store alone. Each stream first
// allocates its archive file at the media library for the job and names it
// to the logging clients (--no-afiles: none). --alt-db names every
// stream's alternative database name (for backup sets that use it).
// --rfc-files writes N loose files of K KiB (default 4) of the job into
// this machine's remote file cache, one folder per database given
// (rfc_files.h), before the streams, and records at the site store that
// this machine recorded the job's cache.
//
// --vm-parent plays the parent job of a virtual-machine backup: in place of
// --db, its one database bears the backup set's name (the database group
// the parent's archive looks for), and once every stream has ended as asked
// it asks the log manager for the job's job-commit files, as the backup
// does for a job it streams; a request not acknowledged fails the job,
// which then stays running.
//
// It prints one line per stream (the logs it wrote and those the log
// manager took, also when it failed later) and a summary; --print-taken
// adds one line "lm-sim-backup took <stream> <path>" per log the log
// manager acknowledged, in the order it did. With
// --await-playback it then waits, up to SECONDS, until the index server of
// --index-server (default the log manager's machine) has been asked to play
// back every log the log manager took, and prints a report read from that
// server's record.
//
// Exit status: 0 done; 1 a stream failed, the job commit was not
// acknowledged, the site store could not be written or a log was not played
// back; 2 bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup_job.h"
#include "foundation/site.h"
#include "job_registration.h"
#include "rfc_files.h"
#include "indexutils/index_dir_manager.h"
#include "playback_record.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"

namespace {

struct Options {
  std::string site;
  std::string client;
  std::string indexServer;
  int awaitSecs = -1;  // -1: do not wait for playback
  int rfcFiles = 0;
  size_t rfcBytes = 4096;
  bool registerJob = true;
  bool printTaken = false;
  bool vmParent = false;
  simbackup::JobOptions job;
  Options() { job.allocateAfiles = true; }
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "lm-sim-backup: %s\n"
               "usage: lm-sim-backup --site DIR --client NAME --job N --backupset B --db NAME ...\n"
               "         [--streams N] [--logs N] [--log-kib K] [--items N]\n"
               "         [--progress-interval S] [--log-manager CLIENT] [--backed-up-client NAME]\n"
               "         [--flags N] [--skip-logging-client] [--await-playback SECONDS]\n"
               "         [--index-server CLIENT] [--no-register] [--no-afiles] [--alt-db NAME]\n"
               "         [--rfc-files N [--rfc-kib K]] [--print-taken] [--vm-parent]\n",
               why);
  return 2;
}

// Calendar seconds, as the site's clock tells them.
int64_t WallSeconds() {
  return static_cast<int64_t>(std::chrono::system_clock::to_time_t(runtime::GetClock().WallNow()));
}

bool Number(const char* text, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && value >= 0;
}

// Reads argv; an empty result means success, else the complaint.
std::string Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--skip-logging-client") {
      o.job.skipLoggingClient = true;
      continue;
    }
    if (arg == "--no-afiles") {
      o.job.allocateAfiles = false;
      continue;
    }
    if (arg == "--no-register") {
      o.registerJob = false;
      continue;
    }
    if (arg == "--print-taken") {
      o.printTaken = true;
      continue;
    }
    if (arg == "--vm-parent") {
      o.vmParent = true;
      continue;
    }
    if (i + 1 >= argc) return arg + " wants a value";
    const char* value = argv[++i];
    long long n = 0;
    const bool numeric = Number(value, n);
    if (arg == "--site") o.site = value;
    else if (arg == "--client") o.client = value;
    else if (arg == "--log-manager") o.job.lmClient = value;
    else if (arg == "--backupset") o.job.backupSet = value;
    else if (arg == "--db") o.job.databases.push_back(simbackup::Database{value});
    else if (arg == "--backed-up-client") o.job.clientName = value;
    else if (arg == "--index-server") o.indexServer = value;
    else if (arg == "--alt-db") o.job.altDbName = value;
    else if (!numeric) return arg + " wants a number, got " + value;
    else if (arg == "--job") o.job.jobId = static_cast<uint64_t>(n);
    else if (arg == "--streams") o.job.streams = static_cast<int>(n);
    else if (arg == "--logs") o.job.logsPerStream = static_cast<int>(n);
    else if (arg == "--log-kib") o.job.logBytes = static_cast<size_t>(n) << 10;
    else if (arg == "--items") o.job.itemsPerStream = static_cast<int>(n);
    else if (arg == "--progress-interval") o.job.progressInterval = n;
    else if (arg == "--flags") o.job.streamFlags = static_cast<uint32_t>(n);
    else if (arg == "--await-playback") o.awaitSecs = static_cast<int>(n);
    else if (arg == "--rfc-files") o.rfcFiles = static_cast<int>(n);
    else if (arg == "--rfc-kib") o.rfcBytes = static_cast<size_t>(n) << 10;
    else return "unknown option " + arg;
  }
  if (o.site.empty() || o.client.empty()) return "--site and --client are required";
  if (o.vmParent && !o.job.databases.empty()) return "--vm-parent takes no --db";
  if (o.vmParent) o.job.databases.push_back(simbackup::Database{o.job.backupSet});
  if (o.job.databases.empty()) return "at least one --db is required";
  if (o.job.streams < 1) return "--streams must be at least 1";
  if (o.job.lmClient.empty()) o.job.lmClient = o.client;
  if (o.job.clientName.empty()) o.job.clientName = o.client;
  if (o.indexServer.empty()) o.indexServer = o.job.lmClient;
  return std::string();
}

// Waits until the index server's record shows expected logs of the job (or
// the limit passes) and prints the report. True when none is missing.
bool AwaitPlayback(const Options& o, const simbackup::JobReport& job) {
  const std::string journal = simbackup::PlaybackJournalOf(o.indexServer);
  const size_t expected = static_cast<size_t>(job.LogFiles() + job.ItemLogs());
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(o.awaitSecs);
  simbackup::PlaybackSummary summary;
  for (;;) {
    CZuError err = simbackup::ReadPlayback(journal, o.job.jobId, 1, summary);
    if (err.IsError()) std::fprintf(stderr, "lm-sim-backup: %s\n", err.AsString().c_str());
    if (summary.played >= expected || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("Report (from the index server's record %s)\n", journal.c_str());
  std::printf("  logs sent:           %zu (%d log files, %d written from log items)\n", expected,
              job.LogFiles(), job.ItemLogs());
  std::printf("  logs played back:    %zu%s\n", summary.played,
              summary.duplicates != 0 ? " (some more than once)" : "");
  std::printf("  in order per stream: %s\n", summary.inOrder ? "yes" : "no");
  std::printf("  time taken:          %.2f s\n", job.seconds + waited);
  return summary.played == expected && summary.duplicates == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const std::string why = Parse(argc, argv, o);
  if (!why.empty()) return Usage(why.c_str());

  PlatformSite::Set(o.site, o.client);
  EvDebug::SetProcessLogName("Backup");
  CZuError err = I2::IndexDirManager::Instance()->Initialize(o.client, 1);
  if (err.IsError()) {
    std::fprintf(stderr, "lm-sim-backup: %s\n", err.AsString().c_str());
    return 1;
  }

  for (int i = 0; i < static_cast<int>(o.job.databases.size()) && o.rfcFiles > 0; ++i) {
    err = simbackup::WriteRemoteCacheFiles(o.job.jobId, o.job.databases[i].name, o.rfcFiles,
                                           o.rfcBytes);
    if (err.IsError()) {
      std::fprintf(stderr, "lm-sim-backup: %s\n", err.AsString().c_str());
      return 1;
    }
  }
  if (o.rfcFiles > 0) {
    std::shared_ptr<SiteStore> store;
    err = SiteStore::Shared(store);
    if (!err.IsError()) err = store->RecordRfcCache(o.job.jobId, o.client);
    if (err.IsError()) {
      std::fprintf(stderr, "lm-sim-backup: %s\n", err.AsString().c_str());
      return 1;
    }
    std::printf("lm-sim-backup wrote %d remote file cache files per database\n", o.rfcFiles);
    std::fflush(stdout);
  }

  const std::vector<std::string> machines = simbackup::ReservedMachines(o.client, o.job);
  if (o.registerJob) {
    err = simbackup::RecordJobRunning(o.job, machines);
    if (err.IsError()) {
      std::fprintf(stderr, "lm-sim-backup: %s\n", err.AsString().c_str());
      return 1;
    }
    std::printf("lm-sim-backup job %llu running at the site store\n",
                static_cast<unsigned long long>(o.job.jobId));
    std::fflush(stdout);
  }

  simbackup::JobReport report;
  const int64_t started = WallSeconds();
  simbackup::RunJob(o.job, report);
  for (const simbackup::StreamReport& s : report.streams) {
    std::printf("lm-sim-backup stream %s logs %d (log files written %d, pushed %d) progress %d"
                "%s%s\n",
                s.name.c_str(), s.logFiles + s.itemLogs, s.logsWritten, s.logFiles,
                s.commit.progressMessages, s.failure.empty() ? "" : " failed: ",
                s.failure.c_str());
    if (!s.commit.errorText.empty())
      std::printf("lm-sim-backup stream %s commit refused: %s\n", s.name.c_str(),
                  s.commit.errorText.c_str());
    for (size_t i = 0; i < s.taken.size() && o.printTaken; ++i)
      std::printf("lm-sim-backup took %s %s\n", s.name.c_str(), s.taken[i].c_str());
  }
  std::printf("lm-sim-backup sent %d logs (%d log files, %d from log items) in %.2f s\n",
              report.LogFiles() + report.ItemLogs(), report.LogFiles(), report.ItemLogs(),
              report.seconds);
  const int failed = report.FailedStreams();
  bool ok = failed == 0;
  if (!ok) {
    std::printf("lm-sim-backup %d of %d streams failed; %d log files written, %d pushed\n", failed,
                o.job.streams, report.LogsWritten(), report.LogFiles());
  }
  if (ok && o.vmParent) {
    err = simbackup::CommitJob(o.job, report, started, WallSeconds());
    if (err.IsError()) {
      std::fprintf(stderr, "lm-sim-backup: job commit: %s\n", err.AsString().c_str());
      ok = false;
    } else {
      std::printf("lm-sim-backup job %llu committed\n",
                  static_cast<unsigned long long>(o.job.jobId));
    }
  }
  std::fflush(stdout);
  if (o.awaitSecs >= 0) ok = AwaitPlayback(o, report) && ok;
  return ok ? 0 : 1;
}
