/*
 * Drives collection and cleanup requests from a simulated requester to the host on machine A and
 * checks what arrives on machine B. A test writes cache files or jobs, starts the index server and
 * the host, turns a request into an XML file and runs the requester on it. The requester's output
 * lines come back as a Requested, from which answers and received files are picked by prefix.
 * Request, cleanup and test counters keep file names and backup sets apart.
 */
#include "collect_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "messages/message_classes.h"
#include "testsupport/file_tree.h"
#include "testsupport/held_requester.h"
#include "testsupport/job_commit_file.h"
#include "testsupport/media_archive.h"
#include "testsupport/site_programs.h"
#include "testsupport/tool_run.h"
#include "testsupport/wait_until.h"

namespace collecttest {

namespace {

namespace fs = std::filesystem;

}  // namespace

// Repeatable filler that compresses badly: the same size and seed give the same bytes. Each step
// is a linear congruential one with unsigned wrap-around, and the byte is taken from bits 16 to 23
// because the low bits of such a generator repeat quickly. Seed 1 becomes 1103527590, and its
// first byte is 0xC6.
std::string Noise(size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    text[i] = static_cast<char>(seed >> 16);
  }
  return text;
}

// The space before the name keeps a search for "id" from matching inside "jobid". A missing
// attribute and an empty one both give "", and XML escapes are returned as they stand.
std::string Attribute(const std::string& answer, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = answer.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return answer.substr(start, answer.find('"', start) - start);
}

Lines Requested::With(const std::string& prefix) const {
  Lines found;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

// The index counts only the lines that start with "answer ", from zero, and the returned line
// keeps that prefix. Past the last answer it gives "", so a check for the absence of a text should
// go with one of the exit status.
std::string Requested::Answer(size_t index) const {
  const Lines answers = With("answer ");
  return index < answers.size() ? answers[index] : "";
}

void CollectFixture::SetUp() {
  HostSiteFixture::SetUp();
  // Static, so the number runs on through all tests of the process and each gets a backup set name
  // of its own: bs1, bs2 and so on.
  static int testNumber = 0;
  backupSet_ = "bs" + std::to_string(++testNumber);
  WriteSiteFile(std::string("machines/") + kMachineB + "/registry.ini", "");
  SetRegistry("CentralServer", "HostName", kMachineB);
  SetRegistry("Platform", "TimeScale", "0.01");
  SetRegistry("Platform", "DebugLevel", "5");
  // The host lives through the test: its inactivity time-out would be twelve
  // real seconds at this pace, which a loaded machine can put between two
  // requests that the host refuses.
  SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
}

void CollectFixture::StartHost() {
  HostSiteFixture::StartHost(kMachineA, {"--library", testsupport::ServiceLibrary()});
}

void CollectFixture::StartIndexServer() {
  // The index server is started with this one backup set, so a test can use another name for a set
  // that the site does not know.
  HostSiteFixture::StartIndexServer(kMachineA, {backupSet_ + ":*"});
}

std::string CollectFixture::AtB(const std::string& name) const {
  return Root() + "/machines/" + kMachineB + "/" + name;
}

void CollectFixture::WriteCacheFiles(
    const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [relative, text] : files) {
    const fs::path path = fs::path(Cache()) / folder / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // With an empty file list the loop creates nothing; this still makes the folder.
  fs::create_directories(fs::path(Cache()) / folder);
}

// Each request gets a new file, so a requester that is still running never has its input
// overwritten.
std::string CollectFixture::WriteXml(const std::string& xml) {
  const std::string path = Root() + "/request" + std::to_string(++requests_) + ".xml";
  std::ofstream(path) << xml;
  return path;
}

std::string CollectFixture::DatabaseRequest(int type, const std::string& group,
                                            const std::string& name, int64_t lockFlag,
                                            const std::string& client,
                                            const std::string& destination) {
  return WriteXml(testsupport::DatabaseCollectionXml(type, group, name, lockFlag, client,
                                                     destination));
}

std::string CollectFixture::LegacyRequest(int type, const std::string& backupSet,
                                          const std::string& client,
                                          const std::string& destination, int64_t installation) {
  return WriteXml(
      testsupport::LegacyCollectionXml(type, backupSet, client, destination, installation));
}

// Returns only when the host has ended this cleanup. The wait goes by the total of ended cleanups,
// so cleanups have to be requested through this method for the count to fit. A failure is fatal
// only in here; callers need ASSERT_NO_FATAL_FAILURE to stop as well.
void CollectFixture::Cleanup(int64_t flags) {
  const int n = ++cleanups_;
  const std::string request = WriteXml(testsupport::CleanupRequestXml(flags));
  ASSERT_TRUE(testsupport::RunHeldRequester(
      children_,
      {LM_SIM_REQUESTER, "--site", Root(), "--client", requester_, "--to", kMachineA, "--request",
       request},
      [&] { return CleanupsEnded(n); }, "cleanup " + std::to_string(n) + " to end",
      testsupport::kWaitGuard));
}

std::unique_ptr<WQMessageBase> CollectFixture::SendLogsMessage(const SendLogs& order) {
  testsupport::SendLogsOrder made;
  made.db = order.db;
  made.jobs = order.jobs;
  made.fetch = order.fetch;
  made.trimmed = order.trimmed;
  // Only an unset group falls back to the test's backup set; an empty string given on purpose is
  // sent as it is.
  made.group = order.group.value_or(backupSet_);
  made.client = order.client;
  made.destination = order.destination;
  return testsupport::SendLogsMessage(made);
}

std::string CollectFixture::SendLogsRequest(const SendLogs& order) {
  std::string xml;
  EXPECT_EQ(SendLogsMessage(order)->serialize(xml, false), 0);
  return WriteXml(xml);
}

std::string CollectFixture::JobDir(const std::string& dirName) const {
  return Cache() + "/JobLogs/1/" + backupSet_ + "/" + dirName;
}

// Writes two streams of three logs each under the job's database folder, then the commit file that
// lists them. With firstStream 3 these are s3 and s4, each with ActionLog_1.al to ActionLog_3.al.
// The directory is named after the job id unless dirName is given.
std::string CollectFixture::WriteJob(uint64_t jobId, const std::string& db,
                                     const std::string& dirName, int firstStream) {
  constexpr int kStreams = 2;
  constexpr int kLogs = 3;
  const std::string jobDir = JobDir(dirName.empty() ? std::to_string(jobId) : dirName);
  const std::string dbDir = jobDir + "/" + db;
  std::vector<testsupport::CommittedStream> committed;
  for (int s = firstStream; s < firstStream + kStreams; ++s) {
    const std::string stream = "s" + std::to_string(s);
    fs::create_directories(dbDir + "/" + stream + "/p2/p3");
    for (int n = 1; n <= kLogs; ++n) {
      // Each log's text names its job, database, stream and number, so a file that ends up in the
      // wrong place shows when trees are compared.
      std::ofstream(dbDir + "/" + stream + "/p2/p3/ActionLog_" + std::to_string(n) + ".al")
          << "job " << jobId << " db " << db << " stream " << s << " log " << n;
    }
    committed.push_back({stream, "p2", "p3", kLogs});
  }
  testsupport::WriteJobCommit(dbDir + "/JobCommit.xml", committed);
  return jobDir;
}

void CollectFixture::SetUpMedia() {
  MakeMedia();
  UseIndexDirsOf(kMachineA);
}

// Packs one database folder of a job. The job must have been written before, with the same
// dirName, as the path is built by the same rule as in WriteJob.
uint32_t CollectFixture::ArchiveJob(uint64_t jobId, const std::string& afileName,
                                    const std::string& dirName, const std::string& db) {
  return testsupport::ArchiveFolder(
      JobDir(dirName.empty() ? std::to_string(jobId) : dirName) + "/" + db, jobId, afileName);
}

int CollectFixture::SevenZip(const Lines& args, std::string& out) {
  Lines argv = {LM_SEVEN_ZIP_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  Lines lines;
  const int status = testsupport::RunTool(argv, Root() + "/7zz.err", &lines);
  // Output is appended, so a caller that reuses the string has to clear it between runs.
  for (const std::string& l : lines) out += l + "\n";
  return status;
}

// Follows one archive all the way: the answer has no error, B got the file once, it is intact, its
// names stay inside the target folder, the unpacked trees equal their sources, and A's copy goes.
// The source folders must still be unchanged when this runs.
void CollectFixture::ExpectArchiveDelivered(const Requested& done, const std::string& archiveName,
                                            const std::string& archiveAtA,
                                            const std::map<std::string, std::string>& sources) {
  ASSERT_EQ(done.status, 0) << ::testing::PrintToString(done.lines);
  EXPECT_EQ(done.Answer(0).find("errorText"), std::string::npos) << done.Answer(0);
  // The space after the name ends the match there, so a longer file name with the same beginning
  // does not count.
  ASSERT_EQ(done.With("file " + archiveName + " ").size(), 1u)
      << ::testing::PrintToString(done.lines);
  const std::string received = AtB("in/" + archiveName);
  std::string out;
  EXPECT_EQ(SevenZip({"t", received}, out), 0) << out;
  out.clear();
  ASSERT_EQ(SevenZip({"l", "-slt", received}, out), 0) << out;
  std::istringstream listing(out);
  for (std::string line; std::getline(listing, line);) {
    // The technical listing also has a "Path = " line for the archive itself; that one is an
    // absolute path and would fail the checks below.
    if (line.rfind("Path = ", 0) != 0 || line == "Path = " + received) continue;
    const std::string name = line.substr(7);
    EXPECT_NE(name.front(), '/') << name;
    // The added slashes make ".." show up as a whole component at either end too: "../x" becomes
    // "/../x/" and is caught, while "a..b" becomes "/a..b/" and passes.
    EXPECT_EQ(("/" + name + "/").find("/../"), std::string::npos) << name;
  }
  for (const auto& [entryName, sourceDir] : sources)
    EXPECT_EQ(Tree(AtB("out/" + entryName)), Tree(sourceDir)) << entryName;
  // A deletes its archive once the transfer has ended, which B may see first.
  testsupport::WaitUntil([&] { return !fs::exists(archiveAtA); }, testsupport::kWaitGuard,
                         "A to delete " + archiveAtA, std::chrono::milliseconds(10));
}

// Returns while the requester is still running, so a test can act during the request or overlap
// several; each child then has to go through Finish. The extra arguments come last on the command
// line.
std::unique_ptr<testsupport::ChildProcess> CollectFixture::StartRequest(
    const std::string& requestFile, const Lines& extra) {
  Lines argv = {LM_SIM_REQUESTER, "--site", Root(), "--client", requester_, "--to", kMachineA,
                "--request", requestFile, "--wait", "20000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = std::make_unique<testsupport::ChildProcess>();
  std::string error;
  EXPECT_TRUE(child->Start(argv, requestFile + ".err", error)) << error;
  return child;
}

Requested CollectFixture::Finish(testsupport::ChildProcess& child) {
  Requested done;
  // Reads its output to the end (no line starts with the byte 1), then
  // reaps it.
  std::string line;
  while (child.WaitForLine("\x01", line, testsupport::kWaitGuard)) {
  }
  EXPECT_TRUE(child.WaitForExit(done.status, testsupport::kWaitGuard)) << "requester did not end";
  // Taken after the output has been read to its end, so the list is complete.
  done.lines = child.Lines();
  return done;
}

// The blocking form, for tests that need nothing to happen while the request runs.
Requested CollectFixture::Request(const std::string& requestFile, const Lines& extra) {
  auto child = StartRequest(requestFile, extra);
  return Finish(*child);
}

std::string CollectFixture::LockJournal() const {
  return Read(MachineDir() + "/IndexServer/locks.log");
}

std::map<std::string, std::string> CollectFixture::Tree(const std::string& dir) {
  return testsupport::FileTree(dir);
}

}  // namespace collecttest
