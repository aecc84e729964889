/*
 * Prepares jobs on disk and on media, asks for their rebuild and reads back what the index server
 * played. Logs written by WriteJob can be copied to media by Archive, whose result goes into Job;
 * Request writes such jobs to a file, and its path is handed to StartIndexServer as an extra word.
 * StreamJob instead has the backup simulator produce the logs. Playback sets the server's playback
 * mode through a control file, and ExpectPlayedInOrder compares the playback log with the expected
 * sequence. Paths and requests are built from group_ and db_, so a test that changes them has to
 * do so before its first call.
 */
#include "rebuild_fixture.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../foundation/faulty_os.h"
#include "backup/restore_files.h"
#include "fetch/log_fetcher.h"
#include "indexutils/host_name.h"
#include "testsupport/action_log_file.h"
#include "testsupport/file_text.h"
#include "testsupport/job_commit_file.h"
#include "testsupport/media_archive.h"

namespace rebuildtest {

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kReqTag = Indexing::FetchLogsAndPushReq::kTag;
constexpr uint32_t kJobTag = Indexing::JobArchFileInfo::kTag;

}  // namespace

void RebuildFixture::SetUp() {
  HostSiteFixture::SetUp();
  AddMachine(kMachineB);
  // Machine B's host, launched by A's for a copy, ends soon after it is
  // idle (it holds A's output open while it runs).
  WriteSiteFile(std::string("machines/") + kMachineB + "/registry.ini",
                "[Indexing]\nLM_INACTIVITY_TIMEOUT_SECS=60\n");
  SetHostRegistry("5", true);
  // More than three years, so the host does not end for being idle in the middle of a test.
  SetMachineRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
  MakeMedia();
  // From here on this process works in machine A's index directories, which is why Archive accepts
  // no other client.
  UseIndexDirsOf(kMachineA);
}

// Returns the job's directory, not the database folder inside it. Streams are numbered from
// firstStream, so 2 streams from 3 on give s3 and s4, each with logs 1 to the given count. An
// empty directory name means the job id, and an empty folder name means db_.
std::string RebuildFixture::WriteJob(const std::string& client, uint64_t jobId, int streams,
                                     int logs, const std::string& dbFolder,
                                     const std::string& jobDirName, int firstStream) {
  const std::string jobDir = CacheOf(client) + "/JobLogs/1/" + group_ + "/" +
                             (jobDirName.empty() ? std::to_string(jobId) : jobDirName);
  const std::string dbDir = jobDir + "/" + (dbFolder.empty() ? db_ : dbFolder);
  std::vector<testsupport::CommittedStream> committed;
  for (int s = firstStream; s < firstStream + streams; ++s) {
    const std::string stream = "s" + std::to_string(s);
    std::filesystem::create_directories(dbDir + "/" + stream + "/p2/p3");
    for (int n = 1; n <= logs; ++n) {
      testsupport::ActionLogContent content;
      // The log names db_ even when dbFolder gives the folder another name.
      content.appGuid = content.dbName = db_;
      // Job, stream and log number are part of each item, so no two logs of a test's jobs need
      // have the same content.
      content.items = {{"/data/" + stream + "/file" + std::to_string(n),
                        "job " + std::to_string(jobId) + " stream " + std::to_string(s) +
                            " log " + std::to_string(n)}};
      testsupport::WriteActionLog(
          dbDir + "/" + stream + "/p2/p3/ActionLog_" + std::to_string(n) + ".al", content);
    }
    // The commit file lists the same levels and log count as were just written, so the two agree.
    committed.push_back({stream, "p2", "p3", logs});
  }
  testsupport::WriteJobCommit(dbDir + "/JobCommit.xml", committed);
  return jobDir;
}

// Builds the folder path the way WriteJob does, so a job written under its own directory or folder
// name needs the same names here. Only the database folder is archived. The returned id is what
// Job takes as afile, and the cached copy may be removed afterwards to make the rebuild go to
// media.
uint32_t RebuildFixture::Archive(const std::string& client, uint64_t jobId, const std::string& name,
                                 const std::string& jobDirName, const std::string& dbFolder) {
  EXPECT_EQ(client, kMachineA) << "archive files are written from this process's machine";
  const std::string dbDir = CacheOf(client) + "/JobLogs/1/" + group_ + "/" +
                            (jobDirName.empty() ? std::to_string(jobId) : jobDirName) + "/" +
                            (dbFolder.empty() ? db_ : dbFolder);
  return testsupport::ArchiveFolder(dbDir, jobId, name);
}

Indexing::JobArchFileInfo RebuildFixture::Job(uint64_t jobId, const std::string& dataMover,
                                              const std::string& afileName, uint32_t afile) {
  Indexing::JobArchFileInfo job;
  job.setint64(1, 1, 1, kJobTag, 0x10e449);
  job.setint64(2, 2, static_cast<int64_t>(jobId), kJobTag, 0x9a9b8);
  job.setint64(3, 3, afile, kJobTag, 0xa9ef78);
  job.setstring(7, 7, afileName, kJobTag, 0xee39a8);
  // The same application for each job, so the jobs of one request belong together.
  job.setstring(8, 11, "app-guid", kJobTag, 0xa7102a);
  job.setstring(9, 15, dataMover, kJobTag, 0xc29b18);
  job.setstring(10, 19, dataMover, kJobTag, 0x9b327b);
  return job;
}

std::string RebuildFixture::Request(const std::vector<Indexing::JobArchFileInfo>& jobs,
                                    const std::function<void(WQMessageBase&)>& more) {
  Indexing::FetchLogsAndPushReq request;
  request.setstring(1, 1, db_, kReqTag, 0x2e8c29);
  request.setstring(5, 11, group_, kReqTag, 0x4818a1);
  request.setstring(8, 17, kMachineA, kReqTag, 0xb304f6);
  request.setint64(2, 5, 1, kReqTag, 0x6fa717);
  request.setint64(3, 6, 9, kReqTag, 0xbbf0cf);
  std::vector<WQMessageBase> list(jobs.begin(), jobs.end());
  request.setlistobject(11, 26, &list, kReqTag, 0xd9f795);
  // Runs after the standard fields are set and before the message is serialised, so a test can
  // replace a field as well as add one.
  if (more) more(request);
  std::string xml;
  EXPECT_EQ(request.serialize(xml, false), 0);
  // The path is the same on each call, so a second request overwrites the first.
  const std::string path = Root() + "/request.xml";
  std::ofstream(path) << xml;
  return path;
}

// Runs the backup simulator to its end and returns the levels of the streams it wrote, as
// "stream/second/third". The names are chosen by that program, so a test passes them on to
// ExpectPlayedInOrder as the job's levels.
std::vector<std::string> RebuildFixture::StreamJob(const std::string& client, uint64_t job,
                                                   int streams, int logs,
                                                   const std::string& backupSet,
                                                   const std::vector<std::string>& extra) {
  std::vector<std::string> argv{LM_SIM_BACKUP, "--site", Root(), "--client", client,
                                "--log-manager", client, "--index-server", kMachineA, "--job",
                                std::to_string(job), "--backupset", backupSet, "--db", db_,
                                "--streams", std::to_string(streams), "--logs",
                                std::to_string(logs), "--items", "0", "--await-playback", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const int backup = Start(argv, "lm-sim-backup ");
  int status = -1;
  EXPECT_TRUE(Child(backup).WaitForExit(status, kGuard)) << "lm-sim-backup did not end";
  std::string out;
  for (const std::string& line : Child(backup).Lines()) out += line + "\n";
  EXPECT_EQ(status, 0) << out << children_.ErrText(backup);
  const std::string dbDir = StreamedDbDir(client, job, backupSet);
  std::vector<std::string> levels;
  for (const auto& e : fs::recursive_directory_iterator(dbDir)) {
    // Counting only the first log gives one entry per stream, however many logs it has.
    if (e.path().filename() != "ActionLog_1.al") continue;
    const fs::path third = e.path().parent_path(), second = third.parent_path(),
                   stream = second.parent_path();
    levels.push_back(stream.filename().string() + "/" + second.filename().string() + "/" +
                     third.filename().string());
  }
  EXPECT_EQ(levels.size(), static_cast<size_t>(streams)) << dbDir;
  // Directory iteration has no fixed order. The sort compares text, so s10 comes before s2.
  std::sort(levels.begin(), levels.end());
  return levels;
}

// Streamed jobs lie under kStreamedHubgroup and the given backup set, while WriteJob uses 1 and
// group_.
std::string RebuildFixture::StreamedDbDir(const std::string& client, uint64_t job,
                                          const std::string& backupSet) const {
  return CacheOf(client) + "/JobLogs/" + std::to_string(kStreamedHubgroup) + "/" + backupSet +
         "/" + std::to_string(job) + "/" + db_;
}

// Runs a restore of the job in this process and makes it fail while files are being created, which
// leaves on disk what a merge stopped halfway leaves.
void RebuildFixture::CutOffMerge(const Indexing::JobArchFileInfo& job) {
  FaultyOs os;
  // With db_ as "db1" this is "_2/db1/s1/", which singles out stream s1 below a folder whose name
  // ends in _2.
  os.createFailsUnder = "_2/" + db_ + "/s1/";
  // Declared after the object it uses, because locals are destroyed in reverse order: the override
  // ends before os does, also when the assertion below returns early.
  FXOsOverride cut(os);
  I2::LogFetcher fetcher;
  std::vector<WQMessageBase> jobs{job};
  I2::RestoreJobsInfo_t context;
  context.jobs = &jobs;
  context.clientName = kMachineA;
  context.dbGroup = group_;
  context.dbName = db_;
  context.restoreOptions = 0x0400010C;
  ASSERT_FALSE(I2::Utils::getMyHostName(kMachineA, false, true, context.clientHostName).IsError());
  TXRestoreFiles restore;
  bool restoreOpen = false, jobFailed = false;
  int finalizeResult = 1;
  std::string jobLogDir;
  // A success here would mean the cut did not take effect and the test would go on without a
  // half-done merge.
  EXPECT_TRUE(fetcher
                  .RestoreActionLogs(context, restore, 0, restoreOpen, jobFailed, finalizeResult,
                                     jobLogDir, 0)
                  .IsError());
  CZuError ended;
  // The failed call can leave the restore open, and then it has to be finished here. The outcome
  // is not checked, since the failure was intended.
  if (restoreOpen) I2::LogFetcher::FinishRestore(context, restore, ended);
}

// Returns the link's path, to which a test can add a suffix for the files beside it. Creating the
// link throws if it already exists, so call this once per site.
std::string RebuildFixture::InstallCreateIndex() {
  const std::string dir = Root() + "/install/DataMover";
  fs::create_directories(dir);
  fs::create_symlink(LM_SIM_CREATEINDEX, dir + "/createIndex");
  return dir + "/createIndex";
}

int RebuildFixture::StartIndexServer(const std::vector<std::string>& extra) {
  std::vector<std::string> words{"--log-manager", kMachineA};
  words.insert(words.end(), extra.begin(), extra.end());
  // The base class has to be named: this method hides the base's one of the same name.
  return HostSiteFixture::StartIndexServer(kMachineA, {group_ + ":" + db_}, words);
}

// Can be called before the server starts or while it runs, so a test can hold playback first and
// let it go later.
void RebuildFixture::Playback(const std::string& mode) {
  testsupport::WriteFileInPlace(MachineDir() + "/IndexServer/index_ops.control",
                                "playback " + mode + "\n");
}

std::vector<Played> RebuildFixture::Playbacks() const {
  std::vector<Played> played;
  std::stringstream in(Read(Root() + "/machines/" + kMachineA + "/IndexServer/playback.log"));
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = testsupport::TabFields(line);
    // Field 7 is the last one read, so a line needs at least 8. Shorter ones, such as a line still
    // being written, are skipped.
    if (f.size() >= 8) played.push_back({std::stoll(f[1]), f[2], std::stoll(f[6]), std::stoll(f[7])});
  }
  return played;
}

// For one job with 2 streams and 1 log the expected list is s1/p2/p3/ActionLog_1.al,
// s2/p2/p3/ActionLog_1.al, JobCommit.xml, each after the job id. The whole lists are compared, so
// a missing, repeated or misplaced file fails.
void RebuildFixture::ExpectPlayedInOrder(
    const std::vector<uint64_t>& jobs, int streams, int logs,
    const std::map<uint64_t, std::vector<std::string>>& levels) {
  std::vector<std::string> expected, got;
  for (uint64_t job : jobs) {
    std::vector<std::string> of;
    for (int s = 1; s <= streams; ++s) of.push_back("s" + std::to_string(s) + "/p2/p3");
    // Levels given for a job replace the default names, and streams then has no effect for that
    // job.
    if (levels.count(job) != 0) of = levels.at(job);
    for (const std::string& stream : of)
      for (int n = 1; n <= logs; ++n)
        expected.push_back(std::to_string(job) + " " + stream + "/ActionLog_" + std::to_string(n) +
                           ".al");
    expected.push_back(std::to_string(job) + " JobCommit.xml");
  }
  const std::set<uint64_t> listed(jobs.begin(), jobs.end());
  for (const Played& p : Playbacks()) {
    // A file may come again beside the rebuild: a host sends anew what the
    // index server had not confirmed before it stopped.
    if (listed.count(p.jobId) == 0 || p.requestKind != 3) continue;
    const fs::path path(p.path);
    const fs::path third = path.parent_path(), second = third.parent_path(),
                   stream = second.parent_path();
    // A commit file is known by its name alone, a log also by its three levels. The folders above
    // are dropped, so it does not matter where the file was played from.
    const std::string tail = p.fileType == 1
                                 ? path.filename().string()
                                 : stream.filename().string() + "/" + second.filename().string() +
                                       "/" + third.filename().string() + "/" +
                                       path.filename().string();
    got.push_back(std::to_string(p.jobId) + " " + tail);
  }
  EXPECT_EQ(got, expected);
}

std::string RebuildFixture::RebuildLog() const {
  return Read(Root() + "/machines/" + kMachineA + "/IndexServer/rebuild.log");
}

}  // namespace rebuildtest
