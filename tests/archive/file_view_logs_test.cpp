// The previous cycle's carry-forward of a virtual-machine file-view job: the
// browse asking the index side (a scripted index server here) to generate
// the job's logs from the highest archive file of the job record, and how
// its answers end the step.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/log_backup.h"
#include "archive_requests.h"
#include "index_ops_fixture.h"
#include "indexutils/idx_db_info_cache.h"
#include "testsupport/child_process.h"
#include "testsupport/ready_child.h"

namespace {

using archivetest::BrowseAnswer;
using archivetest::CloseAnswer;

// Runs GenerateLogsForHVX against scripted or simulated index servers and checks what it hands
// back: the error, the flag for generated logs and the name of the storage server. The fixture
// ties an application id to a subclient and an index server, AddArchiveFile makes archive files
// for a request to name, and Carry runs the step. The step resolves the index server before it
// browses, so a failed resolve leaves the server's request list empty. The quit tests move a
// manual clock themselves to measure how soon a wait ends.
constexpr int kAppId = 21;
constexpr int kOtherAppId = 23;
constexpr uint32_t kGroupNumber = 5;
constexpr char kNothing[] = "Nothing to copy from the previous cycle - no aFiles received";
constexpr char kNothingToPull[] = "Nothing to pull forward from the previous cycle";

class FileViewLogsTest : public archivetest::IndexOpsTest {
 protected:
  void SetUp() override {
    IndexOpsTest::SetUp();
    ASSERT_FALSE(store_->SetSubclients("bs", {"sc"}, {kAppId}).IsError());
    SiteIndexServer row;
    row.backupSet = "bs";
    row.dbName = "sc";
    row.engineType = 1;
    row.serverClient = ClientName();
    ASSERT_FALSE(store_->AssignIndexServer(row).IsError());
    // The cache is reached through a shared instance and can outlive a test, so it is cleared
    // after the row is written; otherwise a lookup could still answer from an earlier assignment.
    ASSERT_FALSE(I2::Utils::IdxDbInfoCache::Instance()->ClearCache("bs").IsError());
    backup_.GetBackupArgs()->appId = kAppId;
    // The default is the view in which the browse runs; with a form naming another view the step
    // succeeds without browsing and generates nothing.
    server_.ResolveIn("HVXFILEVIEW");
  }
  // The job's application becomes that of subclient "bs2:sc2".
  void UseOtherApplication() {
    ASSERT_FALSE(store_->SetSubclients("bs2", {"sc2"}, {kOtherAppId}).IsError());
    ASSERT_FALSE(I2::Utils::IdxDbInfoCache::Instance()->ClearCache("bs2").IsError());
    backup_.GetBackupArgs()->appId = kOtherAppId;
  }
  // ... and its index server is client's.
  void ServeFrom(const std::string& client) {
    // A failed ASSERT returns only from the helper it stands in, so the wrapper is needed to stop
    // this function too.
    ASSERT_NO_FATAL_FAILURE(UseOtherApplication());
    SiteIndexServer row;
    row.backupSet = "bs2";
    row.dbName = "sc2";
    row.engineType = 1;
    row.serverClient = client;
    ASSERT_FALSE(store_->AssignIndexServer(row).IsError());
    ASSERT_FALSE(I2::Utils::IdxDbInfoCache::Instance()->ClearCache("bs2").IsError());
  }
  // Both backup sets are cleared whichever the test used, so that no assignment reaches the next
  // test. The results are dropped so that a failed clear does not keep the base class from tearing
  // down.
  void TearDown() override {
    (void)I2::Utils::IdxDbInfoCache::Instance()->ClearCache("bs");
    (void)I2::Utils::IdxDbInfoCache::Instance()->ClearCache("bs2");
    IndexOpsTest::TearDown();
  }

  // Closed archive files of the job's group up to id `upTo` (at least
  // one); the last id.
  uint64_t AddArchiveFile(uint64_t upTo = 0) {
    // The loop relies on ids that grow with each new file. With the default of 0 it never runs and
    // one file is made; with 40 files are added until the id reaches 40. If the ids are already
    // past upTo, the higher id is returned, which is why a caller needing an exact id checks it.
    uint64_t id = AddOneArchiveFile();
    while (id < upTo) id = AddOneArchiveFile();
    return id;
  }
  uint64_t AddOneArchiveFile() {
    SiteArchiveFile file;
    file.name = "IdxLogs_V1";
    file.jobId = archivetest::kJob;
    file.client = ClientName();
    // This number comes back as the second half of CarriedAfile, the property that the browse
    // sends along with the archive file id.
    file.groupNumber = kGroupNumber;
    EXPECT_FALSE(store_->CreateArchiveFile(file).IsError());
    // CreateArchiveFile has to come first because it fills in file.afileId, which this call and
    // the return value use.
    EXPECT_FALSE(store_->EndArchiveFile(file.afileId, true, {}, 0).IsError());
    return file.afileId;
  }
  JobManager::ArchiveIndexParam Request(const std::vector<unsigned int>* afiles) {
    JobManager::ArchiveIndexParam request = JobRequest();
    request.setint64(6, 6, 1700000123, JobManager::ArchiveIndexParam::kTag, 0x158a4f);
    // A null pointer leaves the job record out, while an empty vector puts in a record without
    // files. The step treats the two differently: only the missing record is logged.
    if (afiles != nullptr) archivetest::SetJobRecord(request, *afiles);
    return request;
  }
  CZuError Carry(JobManager::ArchiveIndexParam request) {
    // Both outputs start with values that a test would notice if they stayed, so an expected false
    // or an empty server name proves that the step wrote them. The request is taken by value, so
    // each run works on its own copy.
    generated_ = true;
    server_name_ = "unset";
    return RunStep([&] {
      return archiver_.GenerateLogsForHVX(backup_, archivetest::kJob, request, generated_,
                                          server_name_);
    });
  }
  // A file that cannot be opened reads as an empty string, so a log that does not exist yet has
  // size 0 and callers need no separate check.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Logged(const std::string& text) const { return ArchiveLog().find(text) != std::string::npos; }
  // The archive file id and its property the last browse names.
  std::pair<int64_t, int64_t> CarriedAfile() {
    // Follows the nested objects of the newest request down to its list of archive files. A
    // missing part on the way gives the pair of -1, which matches no expected id, so a malformed
    // browse fails the comparison and does not crash the test.
    const std::vector<archivetest::ScriptedIndexServer::Request> requests = server_.Requests();
    if (requests.empty()) return {-1, -1};
    WQMessageBase browse = requests.back().message;
    WQMessageBase* node = &browse;
    struct Step {
      uint32_t ordinal, index, hash, module, number;
    };
    const Step steps[] = {{11, 11, 0x19066b, 100, 63},
                          {3, 6, 0xa755d5, 100, 61},
                          {5, 5, 0x594ddb, 100, 38},
                          {2, 2, 0xd1f567, 100, 29}};
    for (const Step& s : steps) {
      // Presence is asked before each descent, so an absent part ends the walk here and is not
      // read as an object with default values.
      if (node == nullptr || !node->isSet(s.ordinal, node->getTagID(), s.hash)) return {-1, -1};
      node = node->getObjectAccessor(true, false, s.ordinal, s.index, node->getTagID(), s.hash,
                                     s.module, s.number);
    }
    if (node == nullptr) return {-1, -1};
    std::vector<WQMessageBase>& map = node->getlistobject(8, 8, node->getTagID(), 0x66a797, true);
    // Exactly one entry is accepted: a browse that carried the whole record forward, not just its
    // highest file, would give -1 as well.
    if (map.size() != 1) return {-1, -1};
    WQMessageBase* ref = map[0].getObjectAccessor(true, false, 2, 2, map[0].getTagID(), 0x80b3a2,
                                                  100, 213);
    if (ref == nullptr) return {-1, -1};
    return {ref->getint64(2, ref->getTagID(), 0x78517d), ref->getint64(3, ref->getTagID(), 0xa969b0)};
  }

  I2::ClBackupLogs backup_;
  bool generated_ = true;
  std::string server_name_;
};

TEST_F(FileViewLogsTest, TheHighestArchiveFileOfTheRecordIsCarriedForward) {
  const uint64_t afile = AddArchiveFile(40);
  ASSERT_EQ(afile, 40u);
  // The highest id stands in the middle, so taking the first entry (12) or the last (7) would
  // fail; only a true maximum gives 40.
  const std::vector<unsigned int> afiles{12, 40, 7};
  server_.Then({BrowseAnswer(5)});
  const CZuError result = Carry(Request(&afiles));
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(generated_);
  EXPECT_EQ(server_name_, ClientName());
  EXPECT_EQ(CarriedAfile(), std::make_pair(static_cast<int64_t>(afile), int64_t{kGroupNumber}));
}

TEST_F(FileViewLogsTest, NothingToCarryForward) {
  const std::vector<unsigned int> empty;
  // The empty list has to go first: Logged searches the whole log, and the run without a record
  // writes the very text that must still be absent here.
  CZuError result = Carry(Request(&empty));
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_FALSE(generated_);
  EXPECT_FALSE(Logged(kNothing)) << "an empty list logs nothing";
  EXPECT_TRUE(server_.Requests().empty());

  result = Carry(Request(nullptr));
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_FALSE(generated_);
  EXPECT_TRUE(server_name_.empty());
  EXPECT_TRUE(Logged(kNothing));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(FileViewLogsTest, AnUnknownArchiveFileOrNoIndexServerFailsWith22) {
  // No file has been created at this point, so the lookup of id 40 fails with code 2, which the
  // step puts in its text while its own error number is 22.
  const std::vector<unsigned int> unknown{40};
  CZuError result = Carry(Request(&unknown));
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  EXPECT_NE(result.AsString().find("Failed to copy items from the previous cycle - unable to "
                                   "obtain properties of aFile 40 with error code 2"),
            std::string::npos)
      << result.AsString();
  EXPECT_FALSE(generated_);

  // An existing file gets the step past the property lookup, so the failure that follows comes
  // from finding the index server.
  const std::vector<unsigned int> known{static_cast<unsigned int>(AddArchiveFile())};
  backup_.GetBackupArgs()->appId = kAppId + 1;  // no subclient has it
  result = Carry(Request(&known));
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  EXPECT_NE(result.AsString().find(
                "Failed to copy items from the previous cycle - initialize failed."),
            std::string::npos)
      << result.AsString();
  EXPECT_FALSE(generated_);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(FileViewLogsTest, TheAnswersDecideTheOutcome) {
  const std::vector<unsigned int> afiles{static_cast<unsigned int>(AddArchiveFile())};
  // Builds an answer of the given type with one error entry per text, in the order given. The
  // order matters to the cases, since an engine error is reported by its first text.
  auto withErrors = [](int64_t type, const std::vector<std::string>& texts) {
    WQMessageBase answer = BrowseAnswer(type);
    std::vector<WQMessageBase> errors;
    for (const std::string& text : texts) {
      databrowse::BrowseError error;
      error.setstring(2, 2, text, databrowse::BrowseError::kTag, 0xb7ecdf);
      errors.push_back(error);
    }
    answer.setlistobject(4, 7, &errors, answer.getTagID(), 0x75014c);
    return answer;
  };
  struct Case {
    const char* name;
    std::vector<WQMessageBase> run;
    bool error;
    bool generated;
    const char* text;  // in the error or the log
  };
  // A text of "Nothing to pull forward" counts wherever it stands in a type 4 answer, clears the
  // generated flag and is no failure. A type 3 answer fails the step only when it carries errors,
  // and then "disk full" is reported, not "x". In the first case the later engine error wins over
  // the earlier answer. Other texts under type 4, or a type 3 without errors, leave the run to
  // succeed when the type 5 answer arrives.
  const std::vector<Case> cases = {
      {"nothing to pull, then an engine error",
       {withErrors(4, {"other", "Nothing to pull forward"}), withErrors(3, {"disk full", "x"}),
        BrowseAnswer(5)},
       true,
       false,
       "Failed to copy items from the previous cycle - engine returned error [disk full]"},
      {"nothing to pull", {withErrors(4, {"Nothing to pull forward"}), BrowseAnswer(5)}, false,
       false, kNothingToPull},
      {"type 4 with other texts", {withErrors(4, {"other"}), BrowseAnswer(5)}, false, true, ""},
      {"type 3 without errors", {withErrors(3, {}), BrowseAnswer(5)}, false, true, ""},
      {"the session closed first", {CloseAnswer()}, true, false,
       "Failed to copy items from the previous cycle - log carry forward was unsuccessful."},
  };
  for (const Case& c : cases) {
    server_.Then(c.run);
    const CZuError result = Carry(Request(&afiles));
    EXPECT_EQ(result.IsError(), c.error) << c.name << ": " << result.AsString();
    if (c.error) {
      EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22) << c.name;
      EXPECT_NE(result.AsString().find(c.text), std::string::npos) << c.name;
    } else if (*c.text != '\0') {
      EXPECT_TRUE(Logged(c.text)) << c.name;
    }
    EXPECT_EQ(generated_, c.generated) << c.name;
  }
}

// The resolve names the view the index server will run the browse in: only
// the file view browses, and the storage server is the machine that
// answered (a second one here) whatever the view.
TEST_F(FileViewLogsTest, TheResolvedViewDecidesWhetherTheBrowseRuns) {
  archivetest::ScriptedIndexServer second;
  ASSERT_FALSE(second.Start("ma2").IsError());
  // The application now belongs to the second machine, so the counts of the fixture's own server
  // must stay at zero to the end.
  ASSERT_NO_FATAL_FAILURE(ServeFrom("ma2"));
  const std::vector<unsigned int> afiles{static_cast<unsigned int>(AddArchiveFile())};
  struct Case {
    const char* name;
    const char* view;
    bool withForm;
    bool browsed;
  };
  // An absent form and a form with an empty view are not the same: without a form the browse runs,
  // with an empty name it does not.
  const Case cases[] = {
      {"the file view", "HVXFILEVIEW", true, true},
      {"another view", "OTHERVIEW", true, false},
      {"a form naming no view", "", true, false},
      {"no form of the request", "", false, true},
  };
  size_t resolves = 0;
  for (const Case& c : cases) {
    second.ResolveIn(c.view, c.withForm);
    // An answer is scripted only where a browse is expected, so none is left over for a later
    // case.
    if (c.browsed) second.Then({BrowseAnswer(5)});
    // The request list keeps growing over the cases, so the number of browses is taken as a
    // difference.
    const size_t before = second.Requests().size();
    const CZuError result = Carry(Request(&afiles));
    EXPECT_FALSE(result.IsError()) << c.name << ": " << result.AsString();
    EXPECT_EQ(generated_, c.browsed) << c.name;
    EXPECT_EQ(server_name_, "ma2") << c.name;
    EXPECT_EQ(second.Requests().size() - before, c.browsed ? 1u : 0u) << c.name;
    // The running count demands exactly one new resolve per call, so a view remembered from the
    // case before would fail here.
    EXPECT_EQ(second.Resolves(), ++resolves) << c.name;
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(server_.Resolves(), 0u);
}

// The simulated index server of a second machine answers as a real one
// would: no previous cycle on media is "Nothing to pull forward"; another
// view runs no browse; a scripted engine error and a session closed before
// any response fail the step. The storage server is that machine each time.
TEST_F(FileViewLogsTest, ASecondMachinesSimulatedIndexServerAnswersTheCarryForward) {
  ASSERT_NO_FATAL_FAILURE(AddMachine("ma2"));
  testsupport::ChildProcess sim;
  // The child has to report that it is ready before the first carry-forward; without that wait the
  // step could ask for a server that is not up yet.
  ASSERT_TRUE(testsupport::StartWhenReady(
      sim, {LM_SIM_INDEX_SERVER, "--site", Root(), "--client", "ma2", "--serve", "bs2:*"},
      Root() + "/sim-index-server.err", "lm-sim-index-server ready"));
  ASSERT_NO_FATAL_FAILURE(UseOtherApplication());
  // Files are created until the id is 40, so the middle entry exists in the store and is the
  // highest of the three.
  const std::vector<unsigned int> afiles{12, static_cast<unsigned int>(AddArchiveFile(40)), 7};
  struct Case {
    const char* control;
    const char* record;  // the carry-forward's outcome in index_ops.log; "": no browse
    const char* text;    // in the error, else in the log
    bool error;
  };
  const Case cases[] = {
      {"", "nothing", kNothingToPull, false},
      {"view OTHERVIEW", "", "", false},
      {"carry-forward error disk full", "error",
       "Failed to copy items from the previous cycle - engine returned error [disk full]", true},
      {"carry-forward fail", "fail",
       "Failed to copy items from the previous cycle - log carry forward was unsuccessful.", true},
  };
  const std::string record = Root() + "/machines/ma2/IndexServer/index_ops.log";
  for (const Case& c : cases) {
    // The control file is rewritten for each case while the same simulator keeps running, so a
    // change of behaviour needs no restart.
    WriteSiteFile("machines/ma2/IndexServer/index_ops.control", std::string(c.control) + "\n");
    // The simulator's log is added to and not replaced, so the old size marks where this case's
    // lines begin.
    const size_t before = ReadFile(record).size();
    const CZuError result = Carry(Request(&afiles));
    EXPECT_EQ(result.IsError(), c.error) << c.control << ": " << result.AsString();
    EXPECT_FALSE(generated_) << c.control;
    EXPECT_EQ(server_name_, "ma2") << c.control;
    if (c.error) {
      EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22) << c.control;
      EXPECT_NE(result.AsString().find(c.text), std::string::npos) << c.control;
    } else if (*c.text != '\0') {
      EXPECT_TRUE(Logged(c.text)) << c.control;
    }
    const std::string added = ReadFile(record).substr(before);
    // Only the carry-forward entry must be absent when no browse runs; other lines may have been
    // added. Otherwise one line holds the word, job, application and outcome parted by tabs, for
    // the first case carryforward, 880, 23 and nothing.
    if (*c.record == '\0')
      EXPECT_EQ(added.find("carryforward"), std::string::npos) << c.control << added;
    else
      EXPECT_NE(added.find("carryforward\t" + std::to_string(archivetest::kJob) + "\t" +
                           std::to_string(kOtherAppId) + "\t" + c.record),
                std::string::npos)
          << c.control << added;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// The browse allows the index side eight hours; quit ends it within a
// slice, and the step fails as a carry-forward that did not succeed.
TEST_F(FileViewLogsTest, QuitDuringTheBrowseEndsItWithinOneSlice) {
  const std::vector<unsigned int> afiles{static_cast<unsigned int>(AddArchiveFile())};
  // The value -1 means that quit has not been raised yet; it also keeps the callback from raising
  // it a second time.
  int64_t raisedAt = -1;
  JobManager::ArchiveIndexParam request = Request(&afiles);
  // The server stays silent; the clock moves a second at a time, a tenth
  // of a real second apart, so that the browse sees every step.
  const size_t before = server_.Requests().size();
  auto lastStep = std::chrono::steady_clock::now();
  const CZuError result = RunStep(
      [&] {
        return archiver_.GenerateLogsForHVX(backup_, archivetest::kJob, request, generated_,
                                            server_name_);
      },
      std::chrono::seconds(0), [&] {
        // Quit is raised once three simulated seconds have passed, which cannot happen before the
        // clock starts to move further down.
        if (raisedAt < 0 && Elapsed() >= 3) {
          raisedAt = Elapsed();
          quit_ = true;
        }
        const auto now = std::chrono::steady_clock::now();
        // The clock stands still until the server's script is spent, counted from the requests
        // seen before the run. That keeps the three seconds inside the browse, so the test does
        // not measure the resolve by mistake.
        if (!server_.ScriptSpent(before) || now - lastStep < std::chrono::milliseconds(100)) return;
        lastStep = now;
        clock_.Advance(std::chrono::seconds(1));
      });
  ASSERT_GE(raisedAt, 0);
  // One second is a single step of the clock: with quit raised at 3 the step has to be back by 4,
  // far from the eight hours allowed.
  EXPECT_LE(Elapsed() - raisedAt, 1);
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  EXPECT_NE(result.AsString().find("log carry forward was unsuccessful."), std::string::npos)
      << result.AsString();
  EXPECT_FALSE(generated_);
}

// The resolve's wait sees the quit flag as the browse's does: a server that
// never answers it fails the initialisation within a slice of quit.
TEST_F(FileViewLogsTest, QuitDuringTheResolveFailsTheInitialisationWithinOneSlice) {
  const std::vector<unsigned int> afiles{static_cast<unsigned int>(AddArchiveFile())};
  // The resolve gets no answer at all, so the wait can end only through quit or a timeout.
  server_.ResolveNever();
  int64_t raisedAt = -1;
  JobManager::ArchiveIndexParam request = Request(&afiles);
  auto lastStep = std::chrono::steady_clock::now();
  const CZuError result = RunStep(
      [&] {
        return archiver_.GenerateLogsForHVX(backup_, archivetest::kJob, request, generated_,
                                            server_name_);
      },
      std::chrono::seconds(0), [&] {
        if (raisedAt < 0 && Elapsed() >= 3) {
          raisedAt = Elapsed();
          quit_ = true;
        }
        const auto now = std::chrono::steady_clock::now();
        // Time moves only after the resolve has reached the server, so the three seconds before
        // quit are spent waiting for its answer.
        if (server_.Resolves() == 0 || now - lastStep < std::chrono::milliseconds(100)) return;
        lastStep = now;
        clock_.Advance(std::chrono::seconds(1));
      });
  ASSERT_GE(raisedAt, 0);
  EXPECT_LE(Elapsed() - raisedAt, 1);
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  // The text tells the phases apart: quit during the browse reports an unsuccessful carry forward,
  // while here the initialisation fails.
  EXPECT_NE(result.AsString().find("Failed to copy items from the previous cycle - initialize "
                                   "failed."),
            std::string::npos)
      << result.AsString();
  EXPECT_FALSE(generated_);
  EXPECT_TRUE(server_.Requests().empty()) << "no browse after a failed resolve";
}

}  // namespace
