// bench_oracle_pieces: a collect file of 20,000 pieces of 512 bytes in 20
// timestamp folders, backed up by the backup engine ([Backup]
// ItemsPerArchiveFile 1,000: 20 archive files) with the item callback a job
// of type 22 makes (the Oracle callback, recording every archive file and
// piece) and with the one a job of type 104 makes (the base callback), in
// alternating rounds of the same run over the same files. After each Oracle
// round the policy's restart part is saved through the job's
// restart-information file and read back, and must give back every piece.
// Prints oracle_items_per_s, base_items_per_s, restart_part_ms,
// peak_rss_mib, then oracle_callback_vs_base.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/log_backup.h"
#include "bench_figures.h"
#include "bench_site.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/oracle_scan_policy.h"
#include "indexutils/index_dir_manager.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_ctrl_client.h"
#include "jobclient/job_token.h"
#include "messages/catalogue.h"
#include "sitestore/site_store.h"

namespace {

constexpr const char kBench[] = "bench_oracle_pieces";
constexpr const char kClient[] = "client1";
constexpr const char kGuid[] = "bench-set";
constexpr const char kToken[] = "bench-token";
constexpr long long kJob = 500;
constexpr int kFolders = 20;
constexpr int kPiecesPerFolder = 1000;
constexpr int kPieces = kFolders * kPiecesPerFolder;
constexpr int kRounds = 3;
// The setters in Request take this tag for fields of the request itself; a nested entity is set
// with its own tag, as the client is.
constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;

using benchsupport::Clock;

// Builds the request behind each job object. Only appType differs between calls, so the Oracle and
// base jobs share job id, GUID, client and option string, and a gap in the figures cannot come
// from other request fields.
JobManager::ArchiveIndexParam Request(int appType) {
  JobManager::ArchiveIndexParam request;
  request.setint64(1, 1, 2, kTag, 0xabf829);
  request.setint64(2, 2, kJob, kTag, 0x9a9b8);
  request.setstring(8, 11, kGuid, kTag, 0xe949e9);
  TxEntities::ClientEntity client;
  client.setstring(1, 1, kClient, TxEntities::ClientEntity::kTag, 0xb304f6);
  request.setObjectAccessor(client, 10, 16, kTag, 0xd2cae4);
  request.setstring(13, 19, "-j " + std::to_string(kJob) + " -a 2:12", kTag, 0x2dd0e0);
  request.setint64(16, 28, appType, kTag, 0xad84fb);
  return request;
}

// The collect file listing every piece, the pieces written.
bool MakePieces(const std::string& sweep, std::string& collectFile) {
  // Folder names are epoch seconds starting ten hours back, and each folder steps one second
  // earlier so that no two share a name. With a clock of 1,700,000,000 they run from 1699964000
  // down to 1699963981.
  const long long old = static_cast<long long>(std::time(nullptr)) - 10 * 3600;
  const std::string block(512, 'p');
  std::string lines;
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = sweep + "/" + std::to_string(old - f);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kPiecesPerFolder; ++i) {
      const std::string path = folder + "/piece_" + std::to_string(i) + ".bkp";
      std::ofstream out(path, std::ios::binary);
      out << block;
      // A block this small can sit in the stream's buffer, so the flush comes before the test;
      // otherwise a full disk could go unnoticed here.
      if (!out.flush()) return false;
      lines += path + "\n";
    }
  }
  // The list lies beside the timestamp folders, not inside one, and is not listed in itself.
  collectFile = sweep + "/collecttot1.txf";
  std::ofstream out(collectFile, std::ios::binary);
  out << lines;
  return static_cast<bool>(out.flush());
}

// One backup of the collect file by the engine, as the job's backup phase
// runs it, with callback; false (printed) on failure.
bool BackUp(const std::string& collectFile, IBackupItemCallbackInterface& callback,
            TXBkpJobClient& backupClient, TXJobCtrlClient& controlClient) {
  I2::ClBackupLogs backup;
  // argv holds bare pointers into these strings, so the array must stay alive and unchanged while
  // ParseArgs reads them. The job id and token are the ones main registers in the site store.
  std::string words[] = {"fb", "-j", std::to_string(kJob), "-a", "2:12", "-jt", kToken};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  if (backup.ParseArgs(static_cast<int>(argv.size()), argv.data()) != 0) return false;
  // The engine gets a plain pointer; the caller keeps ownership and must hold the callback until
  // this function returns.
  backup.setFSItemCallbackObj(&callback);
  backup.setArchiveFileName("DBLOGBACKUP");
  backup.setJobObject(&backupClient);
  backup.setJobControl(&controlClient);
  // Both kinds of round pass 22 here, even the base one, so the engine's own setup is the same and
  // the callback is what varies.
  backup.setAppTypeId(22);
  initArgs_t args;
  args.dataType = 9;
  initRet_t ret;
  if (backup.Initialize(&args, &ret, false, &backupClient, false, nullptr) != 0 ||
      ret.archive == nullptr) {
    std::fprintf(stderr, "%s: the backup did not initialise\n", kBench);
    return false;
  }
  // Initialize fills in the archive and job control used here, so this object can only be built
  // after it succeeds, and it must be handed to the engine before DoBackup.
  ClBackupFile file(ret.archive, ret.jobControl);
  file.setDBLogBackupSweep();
  backup.setBackupObject(&file);
  const int result = backup.DoBackup(collectFile);
  // Close runs after a failed backup too, told of the failure by a 1. Its own result counts as
  // well, so a backup that ran but did not close is reported as failed.
  const int closed = backup.Close(result == 0 ? 0 : 1);
  backup.setFSItemCallbackObj(nullptr);
  if (result != 0 || closed != 0) {
    std::fprintf(stderr, "%s: the backup failed [%d] [%d]\n", kBench, result, closed);
    return false;
  }
  return true;
}

// Adds up the inner piece lists over the entries of the outer list; 20 entries of 1,000 pieces
// give 20,000. A policy that has no request yet counts as zero, not as an error.
size_t PieceCount(I2::OracleScanCallbackHandler& policy) {
  if (policy.pieceRequest == nullptr) return 0;
  size_t count = 0;
  for (WQMessageBase& piece : policy.pieceRequest->getlistobject(
           1, 1, MediaManager::SetArchFileOracleBackupPieceOffSetReq::kTag,
           WQFieldNameHash("backupPieces"), true))
    count += piece
                 .getlistobject(4, 4, MediaManager::ArchFileOracleBackupPiece::kTag,
                                WQFieldNameHash("pieceOffsets"), true)
                 .size();
  return count;
}

}  // namespace

int main() {
  // Declared first, so it is destroyed after the store pointer, clients and jobs below.
  benchsupport::TempSite site("lmbench-oracle");
  if (site.Root().empty() ||
      !benchsupport::SetUpSite(kBench, site.Root(), kClient,
                               {{"Backup", "ItemsPerArchiveFile", "1000"}}, {}))
    return 1;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  SiteArchiveGroup group;
  group.groupNumber = 7;
  group.installationId = 2;
  group.dataType = 9;
  SiteManagedJob managed;
  managed.jobId = kJob;
  // The store gets the token's digest, while the clients and the engine's arguments carry the
  // token itself; both must come from kToken.
  managed.tokenDigest = JobTokenDigest(kToken);
  managed.client = kClient;
  managed.backupSet = "bs";
  // Each step runs only if the ones before it succeeded, so err keeps the first failure for the
  // single check below.
  if (!err.IsError()) err = store->PutArchiveGroup(group);
  if (!err.IsError()) err = store->PutManagedJob(managed);
  if (!err.IsError()) err = I2::IndexDirManager::Instance()->Initialize("", 0);
  if (err.IsError()) {
    benchsupport::Fail(kBench, "site store", err);
    return 1;
  }
  // Registered once and shared by all rounds, which keeps registration out of the timings.
  TXBkpJobClient backupClient;
  TXJobCtrlClient controlClient;
  if (!backupClient.init("cs", kJob, 1, 2, false, kToken) ||
      !controlClient.Init(kJob, "cs", 1, 2, true, true, kToken, kClient, true)) {
    std::fprintf(stderr, "%s: the job clients did not register\n", kBench);
    return 1;
  }
  const std::string sweep = site.Root() + "/mnt/m/TX_APP_DUMPS/" + kGuid;
  std::string collectFile;
  if (!MakePieces(sweep, collectFile)) {
    std::fprintf(stderr, "%s: cannot write the pieces\n", kBench);
    return 1;
  }

  // Both jobs outlive the loop because each round's policy keeps a plain pointer to oracleJob.
  I2::BackupFilesInLogManager oracleJob(Request(22));
  I2::BackupFilesInLogManager baseJob(Request(104));
  benchsupport::Figures figures;
  std::vector<double> restartMs;
  for (int round = 0; round < kRounds; ++round) {
    // The Oracle callback, as the job makes it for its collect file.
    auto policy = std::make_shared<I2::OracleScanCallbackHandler>();
    // The policy is new in each round, so its count starts at zero; one carried over would hold
    // 40,000 pieces after the second round and fail the check.
    policy->job = &oracleJob;
    I2::DbLogsBkpCollectFileInfo record(collectFile, sweep, 0, 1);
    // The record shares the policy, while main keeps the typed pointer to count its pieces
    // afterwards.
    record.scanHandler = policy;
    std::unique_ptr<I2::FSBackupItemCallback> oracle(
        oracleJob.createNewFsItemCallBackObject(&record));
    auto start = Clock::now();
    if (!BackUp(collectFile, *oracle, backupClient, controlClient)) return 1;
    // The time spans all of BackUp, including initialising and closing. A run of 4 seconds gives
    // 20,000 / 4 = 5,000 items per second.
    figures.ours.push_back(kPieces / benchsupport::Seconds(start));
    if (PieceCount(*policy) != static_cast<size_t>(kPieces)) {
      std::fprintf(stderr, "%s: %zu pieces recorded of %d\n", kBench, PieceCount(*policy), kPieces);
      return 1;
    }

    start = Clock::now();
    oracleJob.saveRestartInfo(record, I2::BackupFilesInLogManager::PHASE_POST_BACKUP);
    // This record starts without a scan handler, so pieces counted from it must have come through
    // the restart file and not from the live policy.
    I2::DbLogsBkpCollectFileInfo restarted(collectFile, sweep, 0, 1);
    oracleJob.parseCollectFileRestartInfoFileAndPopulateOffset(restarted);
    restartMs.push_back(benchsupport::Seconds(start) * 1000);
    // The cast gives null when the parse left no handler or one of another kind, so that is tested
    // before PieceCount dereferences it.
    auto* back = dynamic_cast<I2::OracleScanCallbackHandler*>(restarted.scanHandler.get());
    if (back == nullptr || PieceCount(*back) != static_cast<size_t>(kPieces)) {
      std::fprintf(stderr, "%s: the restart part did not give the pieces back\n", kBench);
      return 1;
    }

    I2::DbLogsBkpCollectFileInfo baseRecord(collectFile, sweep, 0, 1);
    std::unique_ptr<I2::FSBackupItemCallback> base(
        baseJob.createNewFsItemCallBackObject(&baseRecord));
    start = Clock::now();
    if (!BackUp(collectFile, *base, backupClient, controlClient)) return 1;
    figures.baseline.push_back(kPieces / benchsupport::Seconds(start));
    // Clears the archives of both backups, outside the timed spans, so they do not pile up from
    // round to round.
    for (const auto& entry : std::filesystem::directory_iterator(site.Root() + "/media"))
      std::filesystem::remove(entry.path());
  }
  benchsupport::PrintFigure("oracle_items_per_s", figures.Ours(), 0);
  benchsupport::PrintFigure("base_items_per_s", figures.Baseline(), 0);
  benchsupport::PrintFigure("restart_part_ms", benchsupport::Median(restartMs), 1);
  // The engine runs inside this process, so its own peak covers both kinds of backup and the setup
  // too.
  benchsupport::PrintFigure("peak_rss_mib", benchsupport::PeakRssMib(::getpid()), 1);
  // Oracle rates are in ours and base rates in baseline, so a value below 1 means the Oracle
  // callback is slower.
  benchsupport::PrintFigure("oracle_callback_vs_base", figures.Ratio(), 2);
  return 0;
}
