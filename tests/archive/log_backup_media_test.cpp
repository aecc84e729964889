// The log backup object writing a job's logs to media: a collect file that
// names files of two databases becomes one closed "IdxLogs_V1" archive file
// that tar lists and a restore brings back byte for byte; a file that cannot
// be read fails the archive file and the phase.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../foundation/faulty_os.h"
#include "archive/archive_names.h"
#include "archive/log_backup.h"
#include "archive_fixture.h"
#include "backup/restore_files.h"
#include "foundation/directory.h"
#include "testsupport/child_process.h"
#include "testsupport/wait_until.h"

namespace {

using archivetest::ArchiveJobFixture;
using archivetest::kJob;

// Drives the log backup object end to end and checks what reaches the media. The helpers write the
// log texts of files_ into the cache, list their paths in a collect file and run one backup over
// it; the tests then compare the archive file's record, the tar listing, the job's journal and, in
// one test, restored bytes. files_ is both input and expectation, so a log added there changes
// what the tests expect as well. The object needs a fixed order: parse, lend the clients, name the
// archive file, Initialize, DoBackup, exitHere.
class LogBackupMediaTest : public ArchiveJobFixture {
 protected:
  std::string Write(const std::string& relative, const std::string& text) {
    const std::string path = cache_ + "/" + relative;
    EXPECT_FALSE(CZuDirectory::Create(path.substr(0, path.rfind('/')), true).IsError());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the text is complete before the path is handed out. Binary mode keeps the NUL and
    // 0xff bytes as they are.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A file that cannot be opened reads as an empty string; as no text in files_ is empty, a log
  // that was not restored shows up as a mismatch.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs the object as the archive job does: parse, initialise, back the
  // collect file up, end with its outcome; the archive file's id.
  uint64_t BackUp(const std::string& collectFile, int& backupResult, long offset = 0) {
    I2::ClBackupLogs backup;
    std::string words[] = {"archiveIndex.exe", "-j", std::to_string(kJob), "-t", "1",
                           "-a",  "2:12",     "-jt", archivetest::kToken, "-r",  "1700000000"};
    // The pointers lead into words, which must stay unchanged while ParseArgs runs. No null
    // pointer ends the list, so argc alone bounds it.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    EXPECT_EQ(backup.ParseArgs(static_cast<int>(argv.size()), argv.data()), 0);
    backup.setJobObject(backupClient_.get());
    backup.setJobControl(controlClient_.get());
    backup.setArchiveFileName(I2::IDX_LOG_AFILE_NAME_V1);
    initArgs_t args;
    args.dataType = 9;
    initRet_t ret;
    EXPECT_EQ(backup.Initialize(&args, &ret, false, backupClient_.get(), false, nullptr), 0);
    EXPECT_GT(ret.backupRefTime, 0);
    // The reference time that Initialize returns must also stand in the job's journal, and must be
    // there before any log is backed up.
    const std::vector<std::string> journal = Journal();
    EXPECT_NE(std::find(journal.begin(), journal.end(),
                        "backup-reference " + std::to_string(ret.backupRefTime)),
              journal.end());
    // A byte offset into the collect file, set before DoBackup reads it; 0 takes the whole list.
    backup.setCollectFileOffet(offset);
    backupResult = backup.DoBackup(collectFile);
    // Any failure becomes exit code 1, the phase failure, which the journal shows as "status=2
    // for=1".
    backup.exitHere(backupResult == 0 ? 0 : 1, 0);
    // The id is assumed, not asked for: it holds for the first backup in a test, and a second call
    // would still return 1.
    return 1;  // the first archive file of a fresh site
  }

  // The map iterates in sorted order, so this list can be compared with the sorted tar listing,
  // and Names()[1] is the second line of the collect file.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, text] : files_) names.push_back(name);
    return names;
  }

  // Writes one absolute path per line in the order of files_, then the extra lines as given, so an
  // extra path must already carry the cache folder. The collect file lies beside the logs but does
  // not list itself, and so is not expected in the archive.
  std::string CollectFile(const std::vector<std::string>& extra = {}) {
    std::string text;
    for (const auto& [name, content] : files_) text += cache_ + "/" + name + "\n";
    for (const std::string& e : extra) text += e + "\n";
    return Write("JobLogs/bs/J880/collect_file.txt", text);
  }

  std::vector<std::string> TarList(uint64_t afileId) {
    testsupport::ChildProcess tar;
    std::string error;
    EXPECT_TRUE(tar.Start({"/usr/bin/tar", "-tf", Root() + "/media/" + std::to_string(afileId) + ".tar"},
                          Root() + "/tar.err", error))
        << error;
    std::string line;
    // No listed name holds this character, so no line can satisfy the wait; its result is ignored
    // and the exit status below decides.
    tar.WaitForLine("\x01", line, testsupport::kWaitGuard);
    int status = -1;
    EXPECT_TRUE(tar.WaitForExit(status, testsupport::kWaitGuard)) << "tar did not end";
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines = tar.Lines();
    // Sorting makes the comparison with Names() independent of the order in which the members were
    // written.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The texts cover a log longer than 65536 bytes, a short one, and one that starts with NUL bytes
  // and ends in 0xff. Two logs are both called 1.log, so losing the database folder would make
  // them collide. The NULs need the counted constructor, since a literal would end at the first
  // one.
  const std::map<std::string, std::string> files_ = {
      {"JobLogs/bs/J880/db1/1.log", std::string(70000, 'a')},
      {"JobLogs/bs/J880/db1/2.log", "second"},
      {"JobLogs/bs/J880/db2/1.log", std::string(3, '\0') + "binary\xff"},
  };
};

TEST_F(LogBackupMediaTest, TwoDatabasesGoToOneClosedArchiveFileThatRestoresByteIdentical) {
  RegisterClients(kJob);
  for (const auto& [name, text] : files_) Write(name, text);
  int result = -1;
  const uint64_t id = BackUp(CollectFile(), result);
  ASSERT_EQ(result, 0);
  ASSERT_NE(id, 0u);
  bool found = false;
  SiteArchiveFile record;
  ASSERT_FALSE(store_->GetArchiveFile(id, found, record).IsError());
  EXPECT_EQ(record.name, "IdxLogs_V1");
  EXPECT_EQ(record.state, "closed");
  EXPECT_EQ(record.itemCount, files_.size());
  // The members are named relative to the cache folder, without its absolute path.
  EXPECT_EQ(TarList(id), Names());
  const std::vector<std::string> journal = Journal();
  // Counting, instead of just finding the entry, also catches a phase reported as done twice.
  EXPECT_EQ(std::count(journal.begin(), journal.end(),
                       "status status=1 for=1 restart-phase=0 value=0"),
            1);
  EXPECT_TRUE(Job().finished);

  // Without this the logs written above would still be there, and the comparison at the end would
  // pass even if nothing had been restored.
  ASSERT_FALSE(CZuDirectory::Remove(cache_ + "/JobLogs", true, true).IsError());
  TXRestoreFiles restore;
  ASSERT_EQ(restore.init("cs", "cs", "default", 0, 0, 0, 12, 1, 2, 0), 1);
  const std::string folder = cache_ + "/JobLogs/bs/J880";
  // The path list goes with a count of 1, while the exclude list is closed by a null pointer.
  const char* paths[] = {folder.c_str()};
  const char* excludes[] = {"/nothing", nullptr};
  const int words[] = {5};
  ASSERT_EQ(restore.setRestoreParameters(paths, 1, excludes, words, 1, 0x0400010C), 1);
  ArchiveFileId_t afile;
  // The same installation as the 2 in "2:12" on the backup's command line.
  afile.hubgroupId = 2;
  afile.archiveGroup = 7;
  afile.archiveFileId = static_cast<uint32_t>(id);
  ASSERT_EQ(restore.restoreAllFiles(afile), 1);
  ASSERT_EQ(restore.waitForCompletion(), 1);
  ASSERT_EQ(restore.finalize(0, 0), 1);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 70000 bytes; the name tells which
  // log differs.
  for (const auto& [name, text] : files_) EXPECT_TRUE(Read(cache_ + "/" + name) == text) << name;
}

// The backup closes the file of a lent archive object; a close that fails
// (here the media file's rename into place) fails the backup, so no log
// counts as backed up that is not on media.
TEST_F(LogBackupMediaTest, ALentArchiveFileThatCannotBeClosedFailsTheBackup) {
  I2::ClBackupLogs backup;
  std::string words[] = {"archiveIndex.exe", "-j", std::to_string(kJob), "-t", "1",
                         "-a",  "2:12",     "-jt", archivetest::kToken, "-r",  "1700000000"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  ASSERT_EQ(backup.ParseArgs(static_cast<int>(argv.size()), argv.data()), 0);
  backup.setJobObject(backupClient_.get());
  backup.setJobControl(controlClient_.get());
  backup.setArchiveFileName(I2::IDX_LOG_AFILE_NAME_V1);
  TXArchive lent(controlClient_.get(), false, ClientName().c_str());
  initArgs_t args;
  args.dataType = 9;
  initRet_t ret;
  ASSERT_EQ(backup.Initialize(&args, &ret, false, backupClient_.get(), true, &lent), 0);
  // The logs and the collect file are written before the faulty OS is put in place, so the fault
  // meets the backup and not its preparation.
  for (const auto& [name, text] : files_) Write(name, text);
  const std::string collectFile = CollectFile();
  // Starts as success, so the check below passes only if DoBackup itself returns a failure.
  int result = 0;
  {
    // os is declared before the override that refers to it and therefore outlives it; the block
    // ends both before exitHere runs.
    FaultyOs os;
    os.renameFailsTo = ".tar";
    FXOsOverride override(os);
    result = backup.DoBackup(collectFile);
  }
  EXPECT_NE(result, 0) << ArchiveLog();
  backup.exitHere(1, 0);
}

TEST_F(LogBackupMediaTest, AFileThatCannotBeReadFailsTheArchiveFileAndThePhase) {
  RegisterClients(kJob);
  for (const auto& [name, text] : files_) Write(name, text);
  int result = -1;
  // The missing log comes last, after three readable ones: logs already written do not save the
  // archive file, which ends as "failed" as a whole.
  const uint64_t id = BackUp(CollectFile({cache_ + "/JobLogs/bs/J880/db2/missing.log"}), result);
  EXPECT_NE(result, 0);
  ASSERT_NE(id, 0u);
  bool found = false;
  SiteArchiveFile record;
  ASSERT_FALSE(store_->GetArchiveFile(id, found, record).IsError());
  EXPECT_EQ(record.state, "failed");
  const std::vector<std::string> journal = Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(),
                       "status status=2 for=1 restart-phase=0 value=0"),
            1);
}

TEST_F(LogBackupMediaTest, RestartOffsetAndQuitRequest) {
  RegisterClients(kJob);
  for (const auto& [name, text] : files_) Write(name, text);
  const std::string collect = CollectFile();
  // One past the first newline, which is where the line for db1/2.log begins; a backup restarted
  // there skips db1/1.log.
  const long firstLine = static_cast<long>(Read(collect).find('\n') + 1);
  int result = -1;
  ASSERT_EQ(BackUp(collect, result, firstLine), 1u);
  ASSERT_EQ(result, 0);
  std::vector<SiteArchiveItem> items;
  ASSERT_FALSE(store_->ListArchiveItems(1, items).IsError());
  // Two of the three logs remain, and the first item is db1/2.log, so the items follow the collect
  // file's order.
  ASSERT_EQ(items.size(), files_.size() - 1);
  EXPECT_EQ(items[0].path, Names()[1]);

  // Told to quit: the backup stops and the archive file fails.
  RegisterClients(kJob + 1);
  // The quit is asked before the backup object exists. Initialize still succeeds; it is DoBackup
  // that gives up.
  ASSERT_FALSE(store_->RequestJobQuit(kJob + 1).IsError());
  I2::ClBackupLogs backup;
  std::string words[] = {"archiveIndex.exe", "-j", std::to_string(kJob + 1), "-a", "2:12"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  ASSERT_EQ(backup.ParseArgs(static_cast<int>(argv.size()), argv.data()), 0);
  backup.setJobObject(backupClient_.get());
  backup.setJobControl(controlClient_.get());
  backup.setArchiveFileName(I2::IDX_LOG_AFILE_NAME_V1);
  initArgs_t args;
  args.dataType = 9;
  initRet_t ret;
  ASSERT_EQ(backup.Initialize(&args, &ret, false, nullptr, false, nullptr), 0);
  EXPECT_NE(backup.DoBackup(collect), 0);
  backup.exitHere(1, 0);
  bool found = false;
  SiteArchiveFile record;
  // Id 2, because the restarted backup above took id 1 in the same store.
  ASSERT_FALSE(store_->GetArchiveFile(2, found, record).IsError());
  EXPECT_EQ(record.state, "failed");
  // The job is still unregistered after a quit, and that is its last journal entry.
  EXPECT_EQ(Journal(kJob + 1).back(), "finished timeout-ms=120000");
}

TEST_F(LogBackupMediaTest, ACheckpointBackupRunsSilentlyThroughItsOwnFileBackupObject) {
  RegisterClients(kJob);
  for (const auto& [name, text] : files_) Write(name, text);
  const std::string collect = CollectFile();
  I2::ClBackupLogs backup;
  std::string words[] = {"archiveIndex.exe", "-j", std::to_string(kJob), "-a", "2:12"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  ASSERT_EQ(backup.ParseArgs(static_cast<int>(argv.size()), argv.data()), 0);
  backup.setSilent(true);
  EXPECT_TRUE(backup.isSilent());
  EXPECT_EQ(backup.getHubgroupId(), 2);
  EXPECT_EQ(backup.getAppId(), 12);
  backup.setJobObject(backupClient_.get());
  backup.setJobControl(controlClient_.get());
  backup.SetSkipJobUnregistration();  // the clients are lent
  backup.setIndexCheckPoint(true);
  // The name carries request text; the media file is named by id only.
  backup.setArchiveFileName("IdxCheckPoint_bs:../db");
  initArgs_t args;
  args.dataType = 9;
  args.appType = 1;
  args.installationId = 2;
  args.flags = initArgs_t::kIndexCheckPoint;
  initRet_t ret;
  ASSERT_EQ(backup.Initialize(&args, &ret, false, backupClient_.get(), false, nullptr), 0);
  ASSERT_NE(ret.archive, nullptr);
  EXPECT_EQ(ret.jobControl, controlClient_.get());
  // Built from the archive and job control that Initialize returned, so it cannot be made earlier.
  // The backup gets its address below, so it has to stay alive through DoBackup and Close.
  ClBackupFile file(ret.archive, ret.jobControl, nullptr, nullptr);
  ASSERT_EQ(file.initialize(2, false, 0, 0), 0);
  file.setIndexCheckPoint(true);
  file.setIndexLogBackup(true);
  file.SetClientName("client1");
  file.SetAppTypeID(1);
  backup.setSilent(true);
  backup.setBackupObject(&file);
  ASSERT_EQ(backup.DoBackup(collect), 0);
  ASSERT_EQ(backup.Close(0), 0);
  backup.exitHere(0, 0);

  // The phase counts as complete although silence kept its status out of the journal, and the job
  // stays unfinished because unregistration is skipped.
  EXPECT_TRUE(backup.DidPhaseComplete());
  EXPECT_FALSE(Job().finished);
  for (const std::string& line : Journal()) EXPECT_EQ(line.rfind("status", 0), std::string::npos);
  bool found = false;
  SiteArchiveFile record;
  ASSERT_FALSE(store_->GetArchiveFile(1, found, record).IsError());
  EXPECT_EQ(record.name, "IdxCheckPoint_bs:../db");
  EXPECT_EQ(record.state, "closed");
  EXPECT_EQ(record.itemCount, files_.size());
  // The media file is found as 1.tar, so the "../" in the archive file's name had no effect on
  // where it was written.
  EXPECT_EQ(TarList(1), Names());
}

}  // namespace
