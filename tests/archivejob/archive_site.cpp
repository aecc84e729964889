/*
 * Builds a throwaway site by running the site tool and drives it from outside, through child
 * processes and command-line tools. SetUp makes the folder, the first machine and the registry
 * settings; a test then starts the servers it needs, creates jobs and runs archives. What happened
 * is read back from the site store, the log files, the media folder or a tool's output. Short
 * tools go through Run and lasting processes through children_, which TearDown stops before the
 * folder is removed.
 */
#include "archive_site.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/held_requester.h"
#include "testsupport/index_requests.h"
#include "testsupport/launched_service.h"
#include "testsupport/site_programs.h"
#include "testsupport/tool_run.h"
#include "testsupport/wait_until.h"

namespace archivejobtest {

bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  return CountLines(lines, prefix) != 0;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void ArchiveSiteTest::SetUp() {
  site_ = std::make_unique<testsupport::TempDir>("lmarchive");
  // children_ is constructed before the site folder exists, so it gets its folder here, before a
  // child can be started.
  children_.SetFolder(Root());
  std::vector<std::string> init = {LM_SITE, "init", Root()};
  if (!timeScale_.empty()) init.insert(init.end(), {"--time-scale", timeScale_});
  // The later calls all work on the site that this command creates, so SetUp stops here if it
  // fails.
  ASSERT_EQ(Run(init), 0);
  // A fatal check inside a helper ends that helper but not SetUp, so the steps below still run
  // after a failure in this one.
  AddMachine(kMachine);
  AddArchiveGroup(5, 2);
  SetSite("OnDemand", "ServiceLibrary", testsupport::ServiceLibrary());
  SetSite("OnDemand", "HostProgram", testsupport::HostProgram());
  // Long enough that no service ends for being idle: even at a hundredth of its length this is
  // about eleven days.
  SetIndexing("LM_INACTIVITY_TIMEOUT_SECS", "100000000");
  SetIndexing("LOG_DWNLD_RETRY_LIMIT", "1");
  SetIndexing("LOG_DWNLD_RETRY_INTVL_SECS", "30");
}

void ArchiveSiteTest::TearDown() {
  // Children work in the site's folder, so they must be gone before site_.reset() removes it.
  children_.StopAll();
  // Only the presence of the variable counts, so an empty value keeps the site as well. Without a
  // failure the folder goes in either case.
  if (HasFailure() && std::getenv("LM_KEEP_FAILED_SITE") != nullptr) {
    site_->Keep();
    std::printf("kept the site of the failed test: %s\n", Root().c_str());
  }
  site_.reset();
}

std::string ArchiveSiteTest::MachineDir(const std::string& client) const {
  return Root() + "/machines/" + client;
}

int ArchiveSiteTest::Run(const std::vector<std::string>& argv, std::vector<std::string>* out) {
  // The same file serves each run, so two runs at the same time would mix up their error texts.
  const std::string stderrPath = Root() + "/tool.err";
  const int status = testsupport::RunTool(argv, stderrPath, out, kGuard);
  // Printed for a status above 0 even when the caller expects that status, so such output does not
  // by itself mean that a test failed.
  if (status > 0) std::printf("%s: %s\n", argv[0].c_str(), Read(stderrPath).c_str());
  return status;
}

int ArchiveSiteTest::Start(const std::vector<std::string>& argv, const std::string& ready) {
  return children_.Start(argv, ready);
}

void ArchiveSiteTest::Stop(int i, int signal) {
  // The index comes from Start. A negative one means there is no such child, and it is stopped
  // here instead of being passed on.
  ASSERT_GE(i, 0);
  children_.Stop(i, signal);
}

pid_t ArchiveSiteTest::Pid(int i) const { return children_.Pid(i); }

void ArchiveSiteTest::AddMachine(const std::string& client) {
  ASSERT_EQ(Run({LM_SITE, "add-machine", Root(), client}), 0);
}

void ArchiveSiteTest::StopStartedHost(const std::string& client, const std::string& service) {
  // Here a service that was not running is a test failure, while StopIfStarted makes the same call
  // and ignores the result.
  ASSERT_GT(testsupport::EndLaunchedService(Root(), client, service, SIGTERM, kGuard), 0)
      << "no " << service << " was started on " << client;
}

void ArchiveSiteTest::StopIfStarted(const std::string& client, const std::string& service) {
  testsupport::EndLaunchedService(Root(), client, service, SIGTERM, kGuard);
}

void ArchiveSiteTest::ScriptRemoteCacheServer(const std::string& text) {
  testsupport::WriteFileInPlace(MachineDir() + "/RemoteFileCacheServer/rfc.control", text);
}

size_t ArchiveSiteTest::RemoteCacheRecorded(const std::string& kind) {
  std::istringstream in(Read(MachineDir() + "/RemoteFileCacheServer/rfc.log"));
  size_t n = 0;
  // The tab closes the kind, so "read" does not also count lines of a kind such as "readdir". The
  // whole record is counted on each call, so a test that wants the new lines must subtract an
  // earlier count.
  for (std::string line; std::getline(in, line);) n += line.rfind(kind + "\t", 0) == 0 ? 1 : 0;
  return n;
}

void ArchiveSiteTest::SetSite(const std::string& section, const std::string& name,
                              const std::string& value) {
  ASSERT_EQ(Run({LM_SITE, "set", Root(), section, name, value}), 0);
}

void ArchiveSiteTest::SetIndexing(const std::string& name, const std::string& value) {
  SetSite("Indexing", name, value);
}

void ArchiveSiteTest::AddArchiveGroup(int number, int dataType) {
  ASSERT_EQ(Run({LM_SITE, "archive-group", Root(), "--number", std::to_string(number),
                 "--installation", "2", "--data-type", std::to_string(dataType)}),
            0);
}

int ArchiveSiteTest::StartHost(const std::string& client) {
  return Start(testsupport::HostCommand(Root(), client), testsupport::kHostReady);
}

void ArchiveSiteTest::StartMachine() {
  // The index server must be ready before the host starts, and the host is not started if it
  // fails. With the default backup set the pattern passed is "bs:*".
  ASSERT_GE(Start(testsupport::IndexServerCommand(Root(), kMachine, {backupSet_ + ":*"}),
                  testsupport::kIndexServerReady),
            0);
  ASSERT_GE(StartHost(), 0);
}

std::string ArchiveSiteTest::ServiceLogs(const std::string& client) const {
  std::string text;
  std::error_code ec;
  // The error_code form gives empty text when the client has no log folder yet. Files come in
  // directory order, so the position of two lines from different files says nothing about which
  // was written first.
  for (const auto& entry : std::filesystem::directory_iterator(MachineDir(client) + "/logs", ec))
    text += Read(entry.path());
  return text;
}

std::string ArchiveSiteTest::AllLogs() const {
  std::string text;
  // Unlike ServiceLogs this goes through all subfolders and takes just files ending in .log.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Root() + "/machines"))
    if (entry.is_regular_file() && entry.path().extension() == ".log") text += Read(entry.path());
  return text;
}

void ArchiveSiteTest::CreateJob(uint64_t jobId, const std::string& token,
                                const std::string& movers) {
  // The client is ma1 in each job made here, also when the test later runs the backup on another
  // machine.
  std::vector<std::string> argv = {LM_SIM_JOBMGR, "create", Root(), "--id", std::to_string(jobId),
                                   "--token", token, "--client", kMachine, "--backupset",
                                   backupSet_};
  // The option is left out when movers is empty, so the tool does not receive an empty value for
  // it.
  if (!movers.empty()) {
    argv.push_back("--movers");
    argv.push_back(movers);
  }
  ASSERT_EQ(Run(argv), 0);
}

int ArchiveSiteTest::Backup(uint64_t jobId, const std::string& client,
                            const std::string& lmClient, int streams, int logs) {
  // The job may run on another machine, but the backed-up client stays ma1. Both databases are
  // named in each run; the callers vary the streams and the logs.
  return Run({LM_SIM_BACKUP, "--site", Root(), "--client", client, "--job", std::to_string(jobId),
              "--backupset", backupSet_, "--db", "db1", "--db", "db2", "--streams",
              std::to_string(streams), "--logs", std::to_string(logs), "--log-manager", lmClient,
              "--backed-up-client", kMachine});
}

std::vector<std::string> ArchiveSiteTest::ArchiveArgv(uint64_t jobId, const std::string& token,
                                                      const std::vector<std::string>& extra) {
  // Kept apart from Archive so that a test can also pass the command to Start and act while the
  // archive is still running.
  std::vector<std::string> argv = {LM_SIM_JOBMGR, "archive", Root(), "--id",
                                   std::to_string(jobId), "--token", token, "--lm", kMachine,
                                   "--wait", "6000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string ArchiveSiteTest::CleanupCache(int n) {
  const std::string request = Root() + "/cleanup-request.xml";
  // Written to one fixed path, so each cleanup replaces the request of the one before.
  testsupport::WriteFileInPlace(request, testsupport::CleanupRequestXml(0x98));
  const std::string log = MachineDir() + "/logs/IndexCacheCleanup.log";
  const std::string ended = "Cleanup thread exiting.";
  EXPECT_TRUE(testsupport::RunHeldRequester(
      children_,
      {LM_SIM_REQUESTER, "--site", Root(), "--client", kMachine, "--to", kMachine, "--request",
       request},
      [&] {
        const std::string text = Read(log);
        int count = 0;
        // Counts the end lines in the whole log, so n is the total since the log began, not the
        // number of new cleanups: the second call of a test passes 2. at + 1 moves past the match
        // just found.
        for (size_t at = text.find(ended); at != std::string::npos; at = text.find(ended, at + 1))
          ++count;
        return count >= n;
      },
      "cleanup " + std::to_string(n) + " to end", kGuard));
  // Returned whole, so after a second cleanup the text still holds the decisions of the first.
  return Read(log);
}

std::vector<std::string> ArchiveSiteTest::Archive(uint64_t jobId, const std::string& token,
                                                  const std::vector<std::string>& extra,
                                                  int status) {
  std::vector<std::string> lines;
  // A wrong status is recorded but does not end the test, so the caller still gets the lines the
  // tool printed.
  EXPECT_EQ(Run(ArchiveArgv(jobId, token, extra), &lines), status);
  return lines;
}

bool ArchiveSiteTest::JobRunning(uint64_t jobId) {
  bool known = false, running = false;
  EXPECT_FALSE(OpenStore()->GetJobState(jobId, known, running).IsError());
  EXPECT_TRUE(known) << "site.db has no row of job " << jobId;
  return running;
}

std::unique_ptr<SiteStore> ArchiveSiteTest::OpenStore() {
  // Opened anew for each query and closed when the caller is done with it, so the fixture keeps no
  // connection while other processes work on the site.
  std::unique_ptr<SiteStore> store;
  EXPECT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
  return store;
}

std::vector<std::string> ArchiveSiteTest::Journal(uint64_t jobId) {
  std::unique_ptr<SiteStore> store = OpenStore();
  if (store == nullptr) return {};
  std::vector<SiteJobEntry> entries;
  EXPECT_FALSE(store->ListJobEntries(jobId, entries).IsError());
  std::vector<std::string> lines;
  // Kind and detail are joined by one space, so HasLine and CountLines can look for the kind alone
  // or for the kind with the start of its detail.
  for (const SiteJobEntry& e : entries) lines.push_back(e.kind + " " + e.detail);
  return lines;
}

std::vector<SiteArchiveFile> ArchiveSiteTest::ArchiveFiles(uint64_t jobId) {
  std::unique_ptr<SiteStore> store = OpenStore();
  if (store == nullptr) return {};
  std::vector<SiteArchiveFile> files;
  EXPECT_FALSE(store->ListJobArchiveFiles(static_cast<int64_t>(jobId), files).IsError());
  return files;
}

std::vector<SiteArchiveItem> ArchiveSiteTest::Items(uint64_t afileId) {
  std::unique_ptr<SiteStore> store = OpenStore();
  if (store == nullptr) return {};
  std::vector<SiteArchiveItem> items;
  EXPECT_FALSE(store->ListArchiveItems(afileId, items).IsError());
  return items;
}

std::vector<SiteArchiveFile> ArchiveSiteTest::Named(uint64_t jobId, const std::string& name,
                                                    const std::string& state) {
  std::vector<SiteArchiveFile> found;
  // An empty state lets files in any state through; otherwise name and state must both match
  // exactly.
  for (const SiteArchiveFile& f : ArchiveFiles(jobId))
    if (f.name == name && (state.empty() || f.state == state)) found.push_back(f);
  return found;
}

uint64_t ArchiveSiteTest::AddClosedArchiveFile(uint64_t jobId, const std::string& name,
                                               const std::string& client, uint32_t groupNumber) {
  std::unique_ptr<SiteStore> store = OpenStore();
  SiteArchiveFile file;
  file.name = name;
  file.jobId = static_cast<int64_t>(jobId);
  file.client = client;
  file.groupNumber = groupNumber;
  file.hubgroupId = 2;
  // afileId is not set here: CreateArchiveFile fills it in, and the next call and the return value
  // depend on it. The file must therefore be created before it can be ended.
  EXPECT_FALSE(store->CreateArchiveFile(file).IsError());
  EXPECT_FALSE(store->EndArchiveFile(file.afileId, true, {}, 0).IsError());
  return file.afileId;
}

std::vector<std::string> ArchiveSiteTest::Reservations() {
  std::vector<std::string> lines, reservations;
  EXPECT_EQ(Run({LM_SIM_JOBMGR, "show", Root()}, &lines), 0);
  // Taken from the tool's printed output and not from the store, so a change to the format of its
  // lines would reach the tests through here.
  for (const std::string& line : lines)
    if (line.rfind("reservation ", 0) == 0) reservations.push_back(line);
  return reservations;
}

std::map<std::string, std::string> ArchiveSiteTest::Unpacked(uint64_t afileId) {
  // The folder is removed when this function returns, so the contents are read into the returned
  // map before that.
  testsupport::TempDir restored("lmrestore");
  EXPECT_EQ(Run({"/usr/bin/tar", "-xf", Root() + "/media/" + std::to_string(afileId) + ".tar",
                 "-C", restored.Path()}),
            0);
  return Tree(restored.Path());
}

std::string ArchiveSiteTest::JobLogDir(uint64_t jobId, const std::string& client) const {
  // Only builds the path and does not check that it exists. Job 7 with the default backup set
  // gives IndexCache/JobLogs/2/bs/7 under the client's machine folder.
  return MachineDir(client) + "/IndexCache/JobLogs/2/" + backupSet_ + "/" + std::to_string(jobId);
}

}  // namespace archivejobtest
