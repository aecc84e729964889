// bench_media: 2,000 files of 64 KiB of a machine's index cache backed up
// into one archive file with DoBackup and restored with TXRestoreFiles,
// rounds alternating with tar -cf and tar -xf of the same files. Both
// archives are flushed to disk before their time is taken; neither side
// flushes what it extracts. Prints media_backup_mb_per_s,
// tar_create_mb_per_s, media_restore_mb_per_s, tar_extract_mb_per_s,
// peak_rss_mib, then backup_vs_tar and restore_vs_tar.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_names.h"
#include "archive/log_backup.h"
#include "backup/archive.h"
#include "backup/restore_files.h"
#include "bench_figures.h"
#include "bench_site.h"
#include "foundation/directory.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/process.h"
#include "sitestore/site_store.h"

namespace {

// Measures two pairs of operations on the same data: an in-process backup and restore against tar
// creating and extracting an archive. main sets up a temporary site, writes the files under the
// index cache and lists them in a collect file. Each round then passes the archive file id from
// MediaBackup to MediaRestore, with the matching tar run after each. The rounds depend on one
// another: the source folder is deleted before the restore, so the next round's backup and tar run
// read what the restore put back.
constexpr const char kBench[] = "bench_media";
constexpr const char kClient[] = "client1";
constexpr int kFiles = 2000;
constexpr size_t kFileBytes = 64 * 1024;
constexpr int kRounds = 3;
// Rates are in units of 1,048,576 bytes, although the printed names say mb.
constexpr double kMb = 1024.0 * 1024.0;

using benchsupport::Clock;

// Gives back the exit code, so main can report and leave in one return statement.
int Failed(const std::string& what) {
  std::fprintf(stderr, "%s: %s failed\n", kBench, what.c_str());
  return 1;
}

bool Check(const char* what, const CZuError& err) {
  if (!err.IsError()) return true;
  return benchsupport::Fail(kBench, what, err);
}

// A short write counts as failure and is not retried. The descriptor is closed before the write's
// result is looked at, so it doesn't leak when the write fails.
bool WriteFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

bool FlushFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // fsync acts on the file, not on this descriptor's own writes, so a read-only open is enough to
  // flush what the tar process wrote.
  const bool flushed = ::fsync(fd) == 0;
  return ::close(fd) == 0 && flushed;
}

// Runs argv to its end; true when it exited 0.
bool Run(const std::vector<std::string>& argv) {
  TxProcess process;
  std::string message;
  // A result of 0 means the process did not start; message then holds the reason.
  if (process.StartProcess(argv, message, TxProcess::kQuiet) == 0) {
    std::fprintf(stderr, "%s: %s did not start: %s\n", kBench, argv[0].c_str(), message.c_str());
    return false;
  }
  int exitCode = -1;
  std::string error;
  if (!process.WaitForProcessToEnd(exitCode, error, -1) || exitCode != 0) {
    std::fprintf(stderr, "%s: %s failed (%d) %s\n", kBench, argv[0].c_str(), exitCode,
                 error.c_str());
    return false;
  }
  return true;
}

// Backs the collect file up into a new archive file; its id (0 on failure).
uint64_t MediaBackup(const std::string& collectFile) {
  TXArchive archive(nullptr, false, kClient);
  archive.SetDataType(9);
  archive.SetAppID(12);
  archive.SetJobID(1);
  archive.SetBackupLevel(1);
  archive.SetArchiveFileName(I2::IDX_LOG_AFILE_NAME_V1);
  ArchFileOffsets offsets;
  if (archive.AllocateArchiveFileId(0, offsets) != 0) return 0;
  I2::ClBackupLogs backup;
  // ParseArgs takes writable char pointers, so the words are kept in strings that live until the
  // function returns, and argv only points into them.
  std::string words[] = {"archiveIndex.exe", "-j", "1", "-t", "1", "-a", "2:12"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  if (backup.ParseArgs(static_cast<int>(argv.size()), argv.data()) != 0) return 0;
  initArgs_t args;
  args.dataType = 9;
  initRet_t ret;
  if (backup.Initialize(&args, &ret, false, nullptr, true, &archive) != 0) return 0;
  // A zero result from DoBackup is not enough: the archive must also have reached the closed state
  // before its id is handed out for a restore.
  if (backup.DoBackup(collectFile) != 0 || archive.State() != "closed") return 0;
  return archive.GetArchiveFileId();
}

bool MediaRestore(uint64_t afileId, const std::string& folder) {
  TXRestoreFiles restore;
  // The restore calls report success as 1, unlike the backup calls above, which report it as 0.
  if (restore.init("cs", "cs", "default", 0, 0, 0, 12, 1, 2, 0) != 1) return false;
  const char* paths[] = {folder.c_str()};
  const char* excludes[] = {"/nothing", nullptr};
  const int words[] = {5};
  ArchiveFileId_t id;
  id.archiveFileId = static_cast<uint32_t>(afileId);
  // The steps stop at the first that fails, but the outcome is kept rather than returned so that
  // finalize still runs after a failed restore.
  const bool restored = restore.setRestoreParameters(paths, 1, excludes, words, 1, 0x0400010C) == 1 &&
                        restore.restoreAllFiles(id) == 1 && restore.waitForCompletion() == 1;
  return restore.finalize(0, 0) == 1 && restored;
}

}  // namespace

int main() {
  benchsupport::TempSite site("lmbench-media");
  if (site.Root().empty()) return 1;
  if (!benchsupport::SetUpSite(kBench, site.Root(), kClient, {}, {kClient})) return 1;
  std::shared_ptr<SiteStore> store;
  if (!Check("site store", SiteStore::Shared(store))) return 1;
  SiteArchiveGroup group;
  group.groupNumber = 1;
  group.installationId = 2;
  group.dataType = 9;
  if (!Check("archive group", store->PutArchiveGroup(group))) return 1;
  std::string cache;
  if (!Check("cache", I2::IndexDirManager::Instance()->Initialize(kClient, 0)) ||
      !Check("cache", I2::IndexDirManager::Instance()->GetIndexCacheLocation(0, cache)))
    return 1;

  // The files, in folders of 100, and their collect file.
  const std::string logs = cache + "/JobLogs";
  // The fixed seed gives every run the same file contents.
  std::mt19937_64 random(42);
  std::string bytes(kFileBytes, '\0');
  std::string collect;
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = logs + "/db" + std::to_string(i / 100);
    // Files 0 to 99 go into db0 and 1900 to 1999 into db19; the folder is made when its first file
    // comes up.
    if (i % 100 == 0 && !Check("folder", CZuDirectory::Create(dir, true))) return 1;
    // Fills the buffer with 8,192 words of 8 bytes; the generator runs on between files, so
    // contents differ from file to file.
    for (size_t b = 0; b + 8 <= bytes.size(); b += 8) {
      const uint64_t word = random();
      bytes.replace(b, 8, reinterpret_cast<const char*>(&word), 8);
    }
    const std::string path = dir + "/" + std::to_string(i) + ".log";
    if (!WriteFile(path, bytes)) return Failed("writing " + path);
    // One path per line. The list is written once and serves every round, so the restore has to
    // bring the files back under these same paths.
    collect += path + "\n";
  }
  const std::string collectFile = site.Root() + "/collect_file.txt";
  const std::string tarFile = site.Root() + "/baseline.tar";
  // Beside JobLogs, not inside it, so that tar's extracted copy never enters the next round's tar
  // archive.
  const std::string extractDir = cache + "/Extract";
  if (!WriteFile(collectFile, collect)) return Failed("writing the collect file");
  // 2,000 files of 65,536 bytes make 125 of these units.
  const double totalMb = kFiles * static_cast<double>(kFileBytes) / kMb;

  benchsupport::Figures backup;
  benchsupport::Figures restore;
  for (int round = 0; round < kRounds; ++round) {
    Clock::time_point start = Clock::now();
    const uint64_t afileId = MediaBackup(collectFile);
    if (afileId == 0) return Failed("the media backup");
    backup.ours.push_back(totalMb / benchsupport::Seconds(start));

    ::unlink(tarFile.c_str());
    // The clock restarts after the old tar file is removed, so the removal is not timed.
    start = Clock::now();
    // The flush is inside the timed span: without it tar's figure could leave out data still in
    // the page cache.
    if (!Run({"/usr/bin/tar", "-cf", tarFile, "-C", cache, "JobLogs"}) || !FlushFile(tarFile))
      return 1;
    backup.baseline.push_back(totalMb / benchsupport::Seconds(start));

    // Empties the source folder before the clock starts, so the restore creates the files anew
    // instead of meeting existing ones.
    if (!Check("empty", CZuDirectory::Remove(logs, true, true))) return 1;
    start = Clock::now();
    if (!MediaRestore(afileId, logs)) return Failed("the media restore");
    restore.ours.push_back(totalMb / benchsupport::Seconds(start));

    // Clears the previous round's extraction outside the timed span, giving tar an empty folder as
    // well.
    if (!Check("empty", CZuDirectory::Remove(extractDir, true, true)) ||
        !Check("folder", CZuDirectory::Create(extractDir, true)))
      return 1;
    start = Clock::now();
    if (!Run({"/usr/bin/tar", "-xf", tarFile, "-C", extractDir})) return 1;
    restore.baseline.push_back(totalMb / benchsupport::Seconds(start));
  }

  benchsupport::PrintFigure("media_backup_mb_per_s", backup.Ours(), 1);
  benchsupport::PrintFigure("tar_create_mb_per_s", backup.Baseline(), 1);
  benchsupport::PrintFigure("media_restore_mb_per_s", restore.Ours(), 1);
  benchsupport::PrintFigure("tar_extract_mb_per_s", restore.Baseline(), 1);
  // Asks about this process only; tar runs as a separate process, so its memory is not part of the
  // figure.
  benchsupport::PrintFigure("peak_rss_mib", benchsupport::PeakRssMib(::getpid()), 1);
  benchsupport::PrintFigure("backup_vs_tar", backup.Ratio(), 2);
  benchsupport::PrintFigure("restore_vs_tar", restore.Ratio(), 2);
  return 0;
}
