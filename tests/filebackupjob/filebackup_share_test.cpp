// Dumps on a network share of each kind (bindfs: rename flags refused;
// rclone: links refused too and inode numbers changed by a rename; sshfs:
// SFTP), through lm-host:
// - two file backup jobs of plain files each complete, put the dumps they
//   found on media once with their bytes and remove them, the second
//   backing up only what the agent wrote after the first; each job says
//   once that it works without rename flags;
// - the agents' timestamp folders as they lay them, each with its ".xml"
//   (MySQL: dumps and closed binary logs; Oracle: pieces and the
//   control-file piece, and a folder of nothing but metadata), on a share
//   of each kind and on a plain folder: each goes whole after the job that
//   backed it up, and over two jobs each folder's metadata reaches media
//   once (an Oracle folder's metadata line; a MySQL ".xml" not at all);
// - MySQL folders backed up while younger than two hours keep their ".xml"
//   until they are old; then a job removes each whole, and an old folder a
//   cut cleanup left with its ".xml" alone goes at the next job;
// - a MySQL folder's dumps changed on the share's server side (the folder
//   behind the mount) after their backup, their size and modification time
//   kept, where the share makes up their status-change time and inode
//   number (sshfs, rclone) or serves a status cached before the change
//   (bindfs, also with a minute's cache): they stay with their new bytes,
//   named, and the next job backs them up with those bytes and removes them
//   with their folder.
// Skipped, with its reason, where the machine offers no FUSE, the mount's
// program or its server.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "filebackup_site.h"
#include "testsupport/changed_file.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/share_mount.h"

namespace {

using archivejobtest::CountLines;
using archivejobtest::Read;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;
using testsupport::FileChange;
using testsupport::ShareKind;

constexpr int kHourSecs = 3600;

// An agent that lays each backup in a timestamp folder with its ".xml".
struct FolderAgent {
  const char* name;
  const char* mode;     // lm-sim-dbagent's
  int appType;          // of the job
  const char* options;  // the job's command-line options
  // lm-sim-dbagent's words for a folder four hours old and one three hours
  // old.
  std::vector<std::string> older;
  std::vector<std::string> younger;
  // Whether a folder's ".xml" gives it a metadata line on media.
  bool metadataLine;
};

// How a test's parameter shows.
void PrintTo(const FolderAgent& agent, std::ostream* out) { *out << agent.name; }

const FolderAgent kMySqlAgent = {"MySql", "mysql", 104, "", {}, {}, false};
const FolderAgent kOracleAgent = {
    "Oracle", "oracle", 22, "-appType 22 -logsonly", {"--pieces", "2"}, {"--pieces", "0"}, true};

// m1 on a share of the kind Where() names, or a plain folder where it names
// none.
class FileBackupOnM1 : public filebackupjobtest::FileBackupSiteTest {
 protected:
  virtual std::optional<ShareKind> Where() const = 0;

  void SetUp() override {
    FileBackupSiteTest::SetUp();
    if (HasFatalFailure() || !Where()) return;
    std::filesystem::create_directories(Root() + "/m1.share");
    mount_ = std::make_unique<testsupport::ShareMount>(*Where(), Root() + "/m1.share",
                                                       Mount("m1"), Root() + "/share");
    if (!mount_->Mounted()) GTEST_SKIP() << mount_->Reason();
  }
  void TearDown() override {
    // The host leaves the mount before it goes.
    if (host_ >= 0) Stop(host_);
    mount_.reset();
    FileBackupSiteTest::TearDown();
  }

  // How many times each item is in the job's closed archive files, and the
  // bytes it has there.
  void OnMedia(uint64_t jobId, std::map<std::string, int>& times,
               std::map<std::string, std::string>& bytes) {
    for (const SiteArchiveFile& file : Backups(jobId))
      for (const SiteArchiveItem& item : Items(file.afileId)) {
        ++times[item.path];
        bytes[item.path] = MediaBytes(file.afileId, item.dataOffset, item.size);
      }
  }
  // Expects each of laid's dumps (its ".xml" aside) in the closed archive
  // files of jobs once, with the bytes it had, and counts them in dumps: how
  // many times each item is there.
  std::map<std::string, int> EachDumpOnMediaOnce(const std::map<std::string, std::string>& laid,
                                                 std::initializer_list<uint64_t> jobs,
                                                 size_t& dumps) {
    std::map<std::string, int> times;
    std::map<std::string, std::string> bytes;
    for (const uint64_t job : jobs) OnMedia(job, times, bytes);
    for (const auto& [path, text] : laid) {
      if (path.ends_with(".xml")) continue;
      SCOPED_TRACE(path);
      ++dumps;
      EXPECT_EQ(times[path], 1) << "on media once";
      EXPECT_TRUE(bytes[path] == text) << "with the bytes it had";
    }
    return times;
  }
  // The path behind the mount of path (under m1).
  std::string ServerSide(const std::string& path) const {
    return Root() + "/m1.share" + path.substr(Mount("m1").size());
  }
  // agent's timestamp folder on m1, age seconds old, with its words (a
  // MySQL folder dumps a server of the test's own, started at the first,
  // that holds two databases): the folder, "" when none was laid.
  std::string Lay(const FolderAgent& agent, int age, std::vector<std::string> words = {}) {
    if (std::string(agent.mode) == "mysql") {
      if (mysql_ == nullptr) {
        mysql_ = std::make_unique<testsupport::MariaDbServer>();
        std::string error;
        if (!mysql_->Start(error) ||
            !mysql_->Execute("CREATE DATABASE shop; CREATE TABLE shop.items(id INT PRIMARY KEY);"
                             "INSERT INTO shop.items VALUES (1),(2),(3);"
                             "CREATE DATABASE crm; CREATE TABLE crm.people(name TEXT);"
                             "INSERT INTO crm.people VALUES ('ann'),('bo');",
                             error)) {
          ADD_FAILURE() << error;
          return "";
        }
      }
      words.insert(words.end(), {"--socket", mysql_->Socket()});
    }
    return AgentFolder(agent.mode, "m1", age, words);
  }
  // What the host's logs say of path, a line each.
  std::string LogLinesOf(const std::string& path) const {
    std::string said;
    std::istringstream logs(ServiceLogs());
    for (std::string line; std::getline(logs, line);)
      if (line.find(path) != std::string::npos) said += line + "\n";
    return said;
  }

  std::unique_ptr<testsupport::ShareMount> mount_;
  std::unique_ptr<testsupport::MariaDbServer> mysql_;
};

std::string PlaceName(const std::optional<ShareKind>& where) {
  return where ? testsupport::ShareKindName(*where) : "PlainFolder";
}

class FileBackupOnAShare : public FileBackupOnM1, public ::testing::WithParamInterface<ShareKind> {
 protected:
  std::optional<ShareKind> Where() const override { return GetParam(); }
};

TEST_P(FileBackupOnAShare, TwoJobsRemoveWhatTheyBackedUpOnce) {
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that level-1 lines are written
  ASSERT_FALSE(Agent("m1", 3, "1800000000").empty());
  const std::map<std::string, std::string> first = Files(Mount("m1"));
  RunJob(3);
  CreateJob(kJob + 1, kToken);
  ASSERT_FALSE(Agent("m1", 3, "1800000100").empty());
  const std::map<std::string, std::string> second = Files(Mount("m1"));
  Submit(3, kJob + 1);
  WaitForEnd(kJob + 1);

  for (const auto& [job, written] : {std::pair{kJob, first}, std::pair{kJob + 1, second}}) {
    SCOPED_TRACE(job);
    const std::vector<std::string> journal = Journal(job);
    EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
    EXPECT_EQ(CountLines(journal, "pending-cause"), 0u) << ::testing::PrintToString(journal);
    ASSERT_EQ(written.size(), 6u);
    std::map<std::string, int> times;
    std::map<std::string, std::string> bytes;
    OnMedia(job, times, bytes);
    EXPECT_EQ(times.size(), written.size()) << "only the dumps it found";
    for (const auto& [path, text] : written) {
      SCOPED_TRACE(path);
      EXPECT_EQ(times[path], 1) << "on media once";
      EXPECT_TRUE(bytes[path] == text) << "with the bytes it had";
      EXPECT_FALSE(std::filesystem::exists(path)) << "removed";
    }
  }
  EXPECT_TRUE(Files(Mount("m1")).empty()) << "nothing left, nothing held";
  const std::string logs = ServiceLogs();
  EXPECT_EQ(logs.find("Unable to delete"), std::string::npos);
  size_t said = 0;
  for (size_t at = 0; (at = logs.find("refuses rename flags", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 2u) << "once per job and sweep path";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileBackupOnAShare, ::testing::ValuesIn(testsupport::kShareKinds),
                         [](const ::testing::TestParamInfo<testsupport::ShareKind>& info) {
                           return std::string(testsupport::ShareKindName(info.param));
                         });

// Where m1 is (a share's kind, or a plain folder) and the agent.
class AgentFoldersOnM1
    : public FileBackupOnM1,
      public ::testing::WithParamInterface<std::tuple<std::optional<ShareKind>, FolderAgent>> {
 protected:
  std::optional<ShareKind> Where() const override { return std::get<0>(GetParam()); }
};

TEST_P(AgentFoldersOnM1, EachFolderGoesWholeAfterItsBackupAndItsMetadataReachesMediaOnce) {
  const FolderAgent& agent = std::get<1>(GetParam());
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that a folder kept says why
  std::map<std::string, std::string> laid;
  std::vector<std::string> folders;
  for (const auto& [age, words] :
       {std::pair{4 * kHourSecs, agent.older}, std::pair{3 * kHourSecs, agent.younger}}) {
    folders.push_back(Lay(agent, age, words));
    ASSERT_FALSE(folders.back().empty());
    const std::string stamp = folders.back().substr(folders.back().rfind('/') + 1);
    ASSERT_TRUE(std::filesystem::is_regular_file(folders.back() + "/" + stamp + ".xml"));
    laid.merge(Files(folders.back()));
  }
  for (const uint64_t job : {kJob, kJob + 1}) {
    SCOPED_TRACE(job);
    if (job != kJob) CreateJob(job, kToken);
    Submit(agent.appType, job, "", agent.options);
    WaitForEnd(job);
    const std::vector<std::string> journal = Journal(job);
    EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
    if (job != kJob) continue;
    for (const std::string& folder : folders) {
      if (!std::filesystem::exists(folder)) continue;
      std::string left;
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        left += " " + entry.path().filename().string();
      ADD_FAILURE() << folder << " stays after its backup, holding" << left
                    << "; the host said:\n"
                    << LogLinesOf(folder);
    }
  }

  size_t dumps = 0;
  const std::map<std::string, int> times = EachDumpOnMediaOnce(laid, {kJob, kJob + 1}, dumps);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::string line =
        "%DBLOGBKPMETADATAFILE%22_scn" + folder.substr(folder.rfind('/') + 1) + "\x12";
    int lines = 0;
    for (const auto& [path, count] : times)
      if (path.rfind(line, 0) == 0) lines += count;
    EXPECT_EQ(lines, agent.metadataLine ? 1 : 0) << "its metadata over both jobs";
  }
  EXPECT_EQ(times.size(), dumps + (agent.metadataLine ? folders.size() : 0))
      << "nothing but what the agent laid: " << ::testing::PrintToString(times);
  EXPECT_TRUE(Files(Mount("m1")).empty())
      << "nothing left: " << ::testing::PrintToString(Files(Mount("m1")));
  EXPECT_EQ(ServiceLogs().find("Unable to delete"), std::string::npos);
}

std::vector<std::optional<ShareKind>> SharesAndAPlainFolder() {
  std::vector<std::optional<ShareKind>> places(std::begin(testsupport::kShareKinds),
                                               std::end(testsupport::kShareKinds));
  places.push_back(std::nullopt);
  return places;
}

INSTANTIATE_TEST_SUITE_P(
    Places, AgentFoldersOnM1,
    ::testing::Combine(::testing::ValuesIn(SharesAndAPlainFolder()),
                       ::testing::Values(kMySqlAgent, kOracleAgent)),
    [](const ::testing::TestParamInfo<std::tuple<std::optional<ShareKind>, FolderAgent>>& info) {
      return PlaceName(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

// Where m1 is: a share's kind, or a plain folder.
class YoungAgentFoldersOnM1 : public FileBackupOnM1,
                              public ::testing::WithParamInterface<std::optional<ShareKind>> {
 protected:
  std::optional<ShareKind> Where() const override { return GetParam(); }
};

TEST_P(YoungAgentFoldersOnM1, MySqlFoldersBackedUpYoungGoWholeOnceOld) {
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that a folder kept says why
  std::map<std::string, std::string> laid;
  std::vector<std::string> folders;
  for (const int age : {600, 300}) {
    folders.push_back(Lay(kMySqlAgent, age));
    ASSERT_FALSE(folders.back().empty());
    laid.merge(Files(folders.back()));
  }
  // An old folder a cut cleanup left with its ".xml" alone.
  const std::string cut = Lay(kMySqlAgent, 4 * kHourSecs);
  ASSERT_FALSE(cut.empty());
  for (const auto& [path, bytes] : Files(cut)) {
    if (path.ends_with(".xml")) continue;
    ASSERT_TRUE(std::filesystem::remove(path)) << path;
  }
  ASSERT_EQ(Files(cut).size(), 1u);

  RunJob(kMySqlAgent.appType);
  EXPECT_EQ(CountLines(Journal(kJob), kDone), 1u) << ::testing::PrintToString(Journal(kJob));
  EXPECT_FALSE(std::filesystem::exists(cut)) << "left with its .xml alone, gone\n"
                                             << LogLinesOf(cut);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::map<std::string, std::string> left = Files(folder);
    ASSERT_EQ(left.size(), 1u) << "young: its .xml stays, its dumps go: "
                               << ::testing::PrintToString(left);
    EXPECT_TRUE(left.begin()->first.ends_with(".xml"));
  }

  // The log manager's calendar past the folders' two hours.
  SetSite("Platform", "WallClockOffsetSecs", std::to_string(3 * kHourSecs));
  RestartHost();
  for (const uint64_t job : {kJob + 1, kJob + 2}) {
    SCOPED_TRACE(job);
    CreateJob(job, kToken);
    Submit(kMySqlAgent.appType, job);
    WaitForEnd(job);
    EXPECT_EQ(CountLines(Journal(job), kDone), 1u) << ::testing::PrintToString(Journal(job));
    for (const std::string& folder : folders)
      EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " stays once old:\n"
                                                    << LogLinesOf(folder);
  }

  size_t dumps = 0;
  const std::map<std::string, int> times =
      EachDumpOnMediaOnce(laid, {kJob, kJob + 1, kJob + 2}, dumps);
  EXPECT_EQ(times.size(), dumps) << "nothing but the dumps: " << ::testing::PrintToString(times);
  EXPECT_TRUE(Files(Mount("m1")).empty())
      << "nothing left: " << ::testing::PrintToString(Files(Mount("m1")));
  EXPECT_EQ(ServiceLogs().find("Unable to delete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Places, YoungAgentFoldersOnM1, ::testing::ValuesIn(SharesAndAPlainFolder()),
                         [](const ::testing::TestParamInfo<std::optional<ShareKind>>& info) {
                           return PlaceName(info.param);
                         });

class FileBackupChangedOnAShare : public FileBackupOnAShare {};

TEST_P(FileBackupChangedOnAShare, DumpsChangedBehindTheMountStayUntilTheNextJobBacksThemUp) {
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that level-1 lines are written
  const std::string folder = Lay(kMySqlAgent, 3 * kHourSecs);
  ASSERT_FALSE(folder.empty());
  const std::map<std::string, std::string> before = Files(folder);
  std::map<std::string, FileChange> changes;
  for (const FileChange change : {FileChange::kRewriteInPlace, FileChange::kRenameOver})
    for (const auto& [path, bytes] : before)
      if (!bytes.empty() && !path.ends_with(".xml") && changes.count(path) == 0) {
        changes[path] = change;
        break;
      }
  ASSERT_EQ(changes.size(), 2u);

  HoldTheArchiveIndexStep();
  Submit(kMySqlAgent.appType);
  std::map<std::string, std::string> changedTo;
  HoldAfterTheBackup(kJob, 1, [&] {
    for (const auto& [path, change] : changes) {
      testsupport::ChangeAfterBackup(ServerSide(path), change);
      changedTo[path] = Read(ServerSide(path));
    }
  });
  WaitForEnd();
  EXPECT_EQ(CountLines(Journal(kJob), kDone), 1u) << ::testing::PrintToString(Journal(kJob));
  const std::string logs = ServiceLogs();
  for (const auto& [path, change] : changes) {
    SCOPED_TRACE(path + ": " + testsupport::FileChangeName(change));
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << "changed after its backup, removed: its new bytes are lost";
      continue;
    }
    EXPECT_TRUE(Read(path) == changedTo.at(path)) << "it stays with its new bytes";
    EXPECT_NE(logs.find("Keeping [" + path + "]: it is not the file that was backed up"),
              std::string::npos);
  }

  CreateJob(kJob + 1, kToken);
  Submit(kMySqlAgent.appType, kJob + 1);
  WaitForEnd(kJob + 1);
  EXPECT_EQ(CountLines(Journal(kJob + 1), kDone), 1u)
      << ::testing::PrintToString(Journal(kJob + 1));
  std::map<std::string, int> times;
  std::map<std::string, std::string> first;
  std::map<std::string, std::string> second;
  OnMedia(kJob, times, first);
  OnMedia(kJob + 1, times, second);
  EXPECT_EQ(second.size(), changes.size()) << "the next job backs up the kept dumps alone";
  for (const auto& [path, bytes] : before) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(std::filesystem::exists(path)) << "removed";
    if (path.ends_with(".xml")) continue;  // the agent's metadata, never on media
    EXPECT_TRUE(first[path] == bytes) << "the first job has the bytes it read";
    const auto changed = changes.find(path);
    if (changed == changes.end()) {
      EXPECT_EQ(times[path], 1) << "on media once";
      continue;
    }
    SCOPED_TRACE(testsupport::FileChangeName(changed->second));
    EXPECT_TRUE(second[path] == changedTo.at(path)) << "the next job has its new bytes";
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the folder went with them\n"
                                                << LogLinesOf(folder);
  EXPECT_TRUE(Files(Mount("m1")).empty()) << "nothing left, nothing held";
  EXPECT_EQ(ServiceLogs().find("Unable to delete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileBackupChangedOnAShare,
                         ::testing::Values(ShareKind::kBindfs, ShareKind::kBindfsCached,
                                           ShareKind::kRclone, ShareKind::kSshfs),
                         [](const ::testing::TestParamInfo<ShareKind>& info) {
                           return std::string(testsupport::ShareKindName(info.param));
                         });

}  // namespace
