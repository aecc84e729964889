// The stream, rebuild, cleanup and collection roads at once through the
// real host of machine A. Two backup sets have jobs streamed through
// lm-sim-backup and archived through lm-sim-jobmgr, one job of the second
// still running; reports and maintenance data lie where the collector
// reads them, next to those of a backup set the site no longer knows. A's
// index server asks for a rebuild of the first set's database (a job from
// media, a job in two archive files whose first merge was cut off, a job
// from the cache) and holds the first job in playback while a
// cleanup of every pass runs and each kind of collection is asked from an
// index-server machine (C) and from a plain client machine (B). Then:
// every job's streams were played back in order and the replay ran after
// them (the index server was told the database is up to date), C's collections passed the 7z program's test and match the
// cache, B's were refused, and the cleanup removed only the unknown set's
// data.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "indexutils/set_data_layout.h"
#include "rebuild_fixture.h"
#include "sitestore/site_store.h"
#include "testsupport/file_tree.h"
#include "testsupport/index_requests.h"

namespace rebuildtest {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Backup sets with live identifiers, whose job log directories are the
// action-log pass's to decide; the third is known to no index server.
const std::string kSet1 = "aaaaaaaa-1111-4000-8000-0000000000ab";
const std::string kSet2 = "bbbbbbbb-2222-4000-8000-0000000000cd";
const std::string kGone = "cccccccc-3333-4000-8000-0000000000ef";
// The database of each backup set (named by its identifier, as index
// databases are).
const std::string kDbId = "dddddddd-4444-4000-8000-000000000012";
constexpr char kMachineC[] = "machinec";
constexpr uint64_t kInstallation = 2;
constexpr int kLogs = 2;

class ThreeRoadsTest : public RebuildFixture {
 protected:
  ThreeRoadsTest() {
    group_ = kSet1;
    db_ = kDbId;
  }

  // Runs a tool to its end and expects status 0; its output lines.
  std::vector<std::string> Run(const std::vector<std::string>& argv) {
    const size_t tool = Start(argv, "");
    int status = -1;
    EXPECT_TRUE(Child(tool).WaitForExit(status, kGuard)) << argv[0] << " did not end";
    const std::vector<std::string> lines = Child(tool).Lines();
    EXPECT_EQ(status, 0) << argv[0] << " " << argv[1] << ": " << ::testing::PrintToString(lines);
    return lines;
  }

  // The job manager runs job of backupSet on A (with its token), A
  // reserved as its data mover.
  void CreateJob(uint64_t job, const std::string& backupSet) {
    Run({LM_SIM_JOBMGR, "create", Root(), "--id", std::to_string(job), "--token", Token(job),
         "--client", kMachineA, "--backupset", backupSet, "--movers", kMachineA});
  }
  // The archive-index job of job through A's log manager; the id of the
  // closed "IdxLogs_V1" archive file it wrote.
  uint32_t ArchiveJob(uint64_t job) {
    const std::vector<std::string> out = Run({LM_SIM_JOBMGR, "archive", Root(), "--id",
                                              std::to_string(job), "--token", Token(job), "--lm",
                                              kMachineA, "--wait", "6000"});
    EXPECT_NE(std::find(out.begin(), out.end(), "archive completed"), out.end())
        << ::testing::PrintToString(out);
    std::shared_ptr<SiteStore> store;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    std::vector<SiteArchiveFile> files;
    EXPECT_FALSE(store->ListJobArchiveFiles(static_cast<int64_t>(job), files).IsError());
    for (const SiteArchiveFile& f : files)
      if (f.name == "IdxLogs_V1" && f.state == "closed") return static_cast<uint32_t>(f.afileId);
    ADD_FAILURE() << "no closed IdxLogs_V1 of job " << job;
    return 0;
  }
  // Whether the index server played job's job-commit file.
  bool Played(uint64_t job) const {
    for (const rebuildtest::Played& p : Playbacks())
      if (p.fileType == 1 && p.jobId == static_cast<int64_t>(job)) return true;
    return false;
  }
  // The streams ("<stream>/<second>/<third>") the job-commit file in dbDir
  // lists, in its order.
  static std::vector<std::string> CommitOrder(const std::string& dbDir) {
    constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
    Indexing::JobCommit commit;
    EXPECT_EQ(commit.unserialize(Read(dbDir + "/JobCommit.xml")), 0) << dbDir;
    std::vector<std::string> levels;
    for (const WQMessageBase& entry :
         commit.getlistobject(1, 1, Indexing::JobCommit::kTag, 0x236ce4, true))
      levels.push_back(entry.getstring(1, 1, kCountTag, 0xbf78bb) + "/" +
                       entry.getstring(2, 5, kCountTag, 0x532ea0) + "/" +
                       entry.getstring(3, 9, kCountTag, 0x3bdaf8));
    return levels;
  }
  static std::string Token(uint64_t job) { return "tok-" + std::to_string(job); }

  std::string Cache() const { return CacheOf(kMachineA); }
  std::string SetFolder(const std::string& kind, const std::string& backupSet) const {
    return I2::SetDataLayout::SetFolder(Cache() + "/" + kind, kInstallation, backupSet);
  }
  void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // A request file in the site folder.
  std::string RequestFile(const std::string& name, const std::string& xml) {
    const std::string path = Root() + "/" + name + ".xml";
    std::ofstream(path) << xml;
    return path;
  }
  // lm-sim-requester on machine from with the request; its child index.
  size_t Ask(const std::string& from, const std::string& file,
             const std::vector<std::string>& extra) {
    std::vector<std::string> argv{LM_SIM_REQUESTER, "--site", Root(), "--client", from, "--to",
                                  kMachineA, "--request", file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Start(argv, "");
  }
  // Its output to the end and its exit status.
  std::vector<std::string> Finish(size_t child, int& status) {
    std::string line;
    while (Child(child).WaitForLine("\x01", line, kGuard)) {
    }
    EXPECT_TRUE(Child(child).WaitForExit(status, kGuard)) << "requester did not end";
    return Child(child).Lines();
  }
  int SevenZip(const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv{LM_SEVEN_ZIP_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const size_t child = Start(argv, "");
    int status = -1;
    for (const std::string& line : Finish(child, status)) out += line + "\n";
    return status;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(ThreeRoadsTest, ARebuildACleanupAndCollectionsAtOnceLoseNothingAnyOfThemNeeds) {
  AddMachine(kMachineC);
  SetRegistry("CentralServer", "HostName", "cs");
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  // C runs an index server of the site (of another backup set); B none.
  SiteIndexServer onC;
  onC.backupSet = "another";
  onC.dbName = "*";
  onC.serverClient = kMachineC;
  ASSERT_FALSE(store->AssignIndexServer(onC).IsError());
  ASSERT_FALSE(store->SetSubclients(kSet2, {"sc1"}).IsError());
  Run({LM_SITE, "archive-group", Root(), "--number", "5", "--installation", "2", "--data-type",
       "2"});

  // The stream road: job 11 of set 1 and job 21 of set 2 streamed and
  // archived; job 22 of set 2 streamed and still running.
  StartHost(kMachineA);
  // A's index server serves both backup sets (the rows the job manager
  // names to archive jobs) and their databases.
  const std::vector<std::string> serve = {"--serve", kSet1 + ":*", "--serve", kSet2 + ":*",
                                          "--serve", kSet2 + ":" + kDbId};
  const size_t serving = StartIndexServer(serve);
  CreateJob(11, kSet1);
  StreamJob(kMachineA, 11, 2, kLogs, kSet1);
  CreateJob(21, kSet2);
  StreamJob(kMachineA, 21, 2, kLogs, kSet2);
  CreateJob(22, kSet2);
  StreamJob(kMachineA, 22, 1, kLogs, kSet2, {"--no-register"});
  const uint32_t afile11 = ArchiveJob(11);
  ArchiveJob(21);
  ASSERT_FALSE(HasFailure());
  // The archive jobs' job-commit files reach the index server after the
  // jobs end; both are played before it stops.
  Eventually([&] { return Played(11) && Played(21); }, "the archived jobs' job-commit files played");
  // The host keeps a received job-commit file until the index server has
  // confirmed its playback (else it would send it again to the next one).
  const std::string commit21 = Cache() + "/JobLogs/" + std::to_string(kStreamedHubgroup) + "/" +
                               kSet2 + "/21/JobCommit.xml";
  Eventually([&] { return !fs::exists(commit21); }, "job 21's playback confirmed");
  Stop(serving);
  // What the index server plays from now on is the rebuild's (the archive
  // jobs' job-commit files were played before).
  fs::remove(MachineDir() + "/IndexServer/playback.log");
  // Job 11's streams are pushed in the order its job-commit file lists them.
  const std::vector<std::string> levels11 = CommitOrder(StreamedDbDir(kMachineA, 11, kSet1));
  fs::remove_all(fs::path(StreamedDbDir(kMachineA, 11, kSet1)).parent_path());

  // Job 13 in the cache; job 12 in two archive files, its first merge cut off.
  WriteJob(kMachineA, 13, 2, kLogs);
  const std::string first = WriteJob(kMachineA, 12, 1, kLogs);
  const uint32_t firstFile = Archive(kMachineA, 12, "IdxLogs_V1_12a");
  const std::string second = WriteJob(kMachineA, 12, 1, kLogs, kDbId, "elsewhere", 2);
  const uint32_t secondFile = Archive(kMachineA, 12, "IdxLogs_V1_12b", "elsewhere");
  fs::remove_all(first);
  fs::remove_all(second);
  Indexing::JobArchFileInfo job12 = Job(12, kMachineA, "IdxLogs_V1_12a", firstFile);
  job12.setint64(28, 45, secondFile, Indexing::JobArchFileInfo::kTag, 0x15eb66);
  ASSERT_NO_FATAL_FAILURE(CutOffMerge(job12));
  Indexing::JobArchFileInfo job11 = Job(11, kMachineA, "IdxLogs_V1", afile11);
  job11.setint64(1, 1, kStreamedHubgroup, Indexing::JobArchFileInfo::kTag, 0x10e449);

  // Reports, maintenance data, an index database, live logs and a remote
  // file cache of set 2; reports and maintenance data of the unknown set.
  for (const std::string& set : {kSet2, kGone}) {
    WriteFile(SetFolder("Reports", set) + "/7/report.txt", "report of " + set);
    WriteFile(SetFolder("Maintenance", set) + "/m1/data.bin", "maintenance of " + set);
  }
  WriteFile(Cache() + "/LiveLogs/" + kSet2 + "/" + kDbId + "/1.tx", "live update 1");
  WriteFile(Cache() + "/RemoteFileCache/2/sc1/file.bin", "loose file");
  const std::string jobLogs2 = Cache() + "/JobLogs/" + std::to_string(kStreamedHubgroup) + "/" + kSet2;
  const Tree running = testsupport::FileTree(jobLogs2 + "/22");

  // The rebuild: job 11 is held in playback while 12 and 13 are fetched.
  Playback("hold");
  std::vector<std::string> rebuild = serve;
  rebuild.insert(rebuild.end(), {"--rebuild", Request({job11, job12, Job(13, kMachineA)})});
  const size_t server = StartIndexServer(rebuild);
  const std::string merged = Cache() + "/JobLogs/1/" + kSet1 + "/12_2/" + kDbId;
  Eventually([&] { return Read(merged + "/JobCommit.xml").find("\"s1\"") != std::string::npos; },
            "job 12's parts merged behind job 11");

  // A cleanup of every pass and each kind of collection from C, the same
  // from B.
  struct Kind {
    std::string name;
    std::string xml;
    std::string archive;
    std::map<std::string, std::string> sources;  // entry name -> folder at A
  };
  testsupport::SendLogsOrder sendLogs;
  sendLogs.group = kSet2;
  sendLogs.db = kDbId;
  sendLogs.client = kMachineA;
  sendLogs.jobs = {{21}};
  sendLogs.jobs[0].hubgroup = kStreamedHubgroup;
  const std::vector<Kind> kinds = {
      {"database", testsupport::DatabaseCollectionXml(0, kSet2, kDbId, 0, kMachineA),
       kDbId + ".7z", {{kDbId, Cache() + "/IdxDb/1/" + kSet2 + "/" + kDbId}}},
      {"live logs", testsupport::DatabaseCollectionXml(1, kSet2, kDbId, 0, kMachineA),
       kDbId + ".7z", {{kDbId, Cache() + "/LiveLogs/" + kSet2 + "/" + kDbId}}},
      {"remote file cache", testsupport::DatabaseCollectionXml(2, kSet2, kSet2, 0, kMachineA),
       kSet2 + ".7z", {{"sc1", Cache() + "/RemoteFileCache/2/sc1"}}},
      {"reports", testsupport::LegacyCollectionXml(0, kSet2, kMachineA),
       I2::SetDataLayout::ArchiveName(kInstallation, kSet2),
       {{kSet2, SetFolder("Reports", kSet2)}}},
      {"maintenance", testsupport::LegacyCollectionXml(1, kSet2, kMachineA),
       I2::SetDataLayout::ArchiveName(kInstallation, kSet2),
       {{kSet2, SetFolder("Maintenance", kSet2)}}},
      {"send-logs", testsupport::SendLogsXml(sendLogs), kSet2 + ".7z",
       {{"21", jobLogs2 + "/21"}}},
  };
  std::vector<std::map<std::string, Tree>> want;
  for (const Kind& kind : kinds) {
    want.emplace_back();
    for (const auto& [entry, dir] : kind.sources) want.back()[entry] = testsupport::FileTree(dir);
  }
  const std::string cleanup = RequestFile("cleanup", testsupport::CleanupRequestXml(0x98));
  // Nothing is answered; its session stays open until the cleanup has
  // ended, as the cleanup takes that session before any pass runs.
  const size_t cleanupFromC = Ask(kMachineC, cleanup, {"--wait", "1000000"});
  std::vector<size_t> fromC, fromB;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string file = RequestFile("collect" + std::to_string(i), kinds[i].xml);
    const std::string at = Root() + "/received/" + std::to_string(i);
    fromC.push_back(Ask(kMachineC, file, {"--wait", "20000", "--into", at + "/in", "--extract",
                                          at + "/out"}));
    fromB.push_back(Ask(kMachineB, file, {"--wait", "100"}));
  }
  fromB.push_back(Ask(kMachineB, cleanup, {"--wait", "100"}));
  Eventually([&] { return Count(CleanupLog(), "Cleanup thread exiting.") == 1; },
            "the cleanup to end");
  Stop(static_cast<int>(cleanupFromC));
  const std::string heard = ::testing::PrintToString(Child(cleanupFromC).Lines());
  EXPECT_EQ(heard.find("answer "), std::string::npos) << heard;
  int status = -1;

  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].name);
    const std::vector<std::string> lines = Finish(fromC[i], status);
    ASSERT_EQ(status, 0) << ::testing::PrintToString(lines);
    const std::string at = Root() + "/received/" + std::to_string(i);
    std::string out;
    EXPECT_EQ(SevenZip({"t", at + "/in/" + kinds[i].archive}, out), 0) << out;
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(at + "/out")) top.insert(entry.path().filename());
    std::set<std::string> names;
    for (const auto& [entry, tree] : want[i]) {
      names.insert(entry);
      EXPECT_EQ(testsupport::FileTree(at + "/out/" + entry), tree) << entry;
    }
    EXPECT_EQ(top, names);
  }
  for (size_t child : fromB) {
    const std::vector<std::string> lines = Finish(child, status);
    for (const std::string& line : lines) EXPECT_NE(line.rfind("answer ", 0), 0u) << line;
  }
  const std::string refusal =
      "from [machineb]: not this machine, the central server or an index server of the site";
  Eventually([&] { return Count(ServiceLog(kMachineA), refusal) == kinds.size() + 1; },
            "B's seven refusals");

  // The rebuild goes on: every job played in order, then the replay.
  Playback("run");
  std::string line;
  EXPECT_TRUE(Child(server).WaitForLine("rebuild complete " + kSet1 + ":" + kDbId, line, kGuard))
      << RebuildLog() << ServiceLog(kMachineA);
  ExpectPlayedInOrder({11, 12, 13}, 2, kLogs, {{11, levels11}, {12, {"s2/p2/p3", "s1/p2/p3"}}});
  const std::string replay = "Replay of live-update transactions queued for DB [" + kSet1 + ":" +
                             kDbId + "] from transactionId [1]";
  Eventually([&] { return ServiceLog(kMachineA).find(replay) != std::string::npos; }, replay);
  const std::string log = ServiceLog(kMachineA);
  EXPECT_GT(log.find(replay), log.rfind("Received Playback Complete for Job [12]"));
  EXPECT_EQ(RebuildLog().find("missing"), std::string::npos) << RebuildLog();
  // The replay reached the index server: the database is up to date.
  const std::string upToDate = "uptodate\t1\t" + kSet1 + "\t" + kDbId + "\n";
  Eventually([&] { return Read(MachineDir() + "/IndexServer/live.log").find(upToDate) !=
                         std::string::npos; },
            "the replay's up-to-date notice at the index server");

  // The cleanup removed the unknown set's data and nothing anyone needs.
  const std::string cleaned = CleanupLog();
  EXPECT_FALSE(fs::exists(SetFolder("Reports", kGone))) << cleaned;
  EXPECT_FALSE(fs::exists(SetFolder("Maintenance", kGone))) << cleaned;
  for (const char* job : {":11]", ":12]", ":13]"})
    EXPECT_NE(cleaned.find(std::string(job) + " is [Active] for reason [reconstruction under progress]"),
              std::string::npos)
        << job << cleaned;
  EXPECT_NE(cleaned.find(":22] is [Active] for reason [job is running]"), std::string::npos)
      << cleaned;
  EXPECT_EQ(testsupport::FileTree(jobLogs2 + "/22"), running);
  for (size_t i = 0; i < kinds.size(); ++i)
    for (const auto& [entry, dir] : kinds[i].sources)
      EXPECT_EQ(testsupport::FileTree(dir), want[i].at(entry)) << kinds[i].name << " " << dir;
}

}  // namespace
}  // namespace rebuildtest
