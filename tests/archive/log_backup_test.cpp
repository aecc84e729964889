// The log backup object: its command line, and what exitHere reports to the
// job manager for every exit code, mode and job-manager state.
#include <cstring>
#include <string>
#include <vector>

#include "archive/log_backup.h"
#include "archive_fixture.h"

namespace {

using archivetest::ArchiveJobFixture;

// Parses args (after the program name) into backup; its result.
int Parse(I2::ClBackupLogs& backup, const std::vector<std::string>& args) {
  // The words live only for this call, so whatever a test reads from backup afterwards must have
  // been copied by ParseArgs. The first word fills the program name's place.
  std::vector<std::string> words{"archiveIndex.exe"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return backup.ParseArgs(static_cast<int>(argv.size()), argv.data());
}

// Options are taken from left to right, and a refused command line keeps what came before the
// refusal: "-j 5 ?" returns -1 with job id 5. An option that lacks its value is refused, an
// unknown word is passed over, and text that is not a number reads as 0.
TEST(LogBackupParseTest, CommandLines) {
  const std::string token64(64, 'k');
  // "7:12" has 4 characters, so 123 more make 127, the longest value accepted, and 124 make the
  // 128 that is refused. The trailing letters do not disturb the 12.
  const std::string appId127 = "7:12" + std::string(123, 'x');
  const std::string appId128 = "7:12" + std::string(124, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int result;
    long long jobId;
    int32_t installation;
    int32_t appId;
    long refTime;
    std::string token;
  };
  // For -a, a value without a colon sets the installation and leaves the application alone, so
  // "3:4" and then "7" give 7 and 4. An empty first part is skipped, so ":12" gives installation
  // 12, and a third part is ignored. The job id 4294967297 is 2^32 + 1 and would read as 1 if it
  // were cut to 32 bits.
  const Case cases[] = {
      {"program name alone", {}, -1, 0, 0, 0, 0, ""},
      {"question mark", {"-j", "5", "?"}, -1, 5, 0, 0, 0, ""},
      {"help", {"-help"}, -1, 0, 0, 0, 0, ""},
      {"-t last", {"-j", "5", "-t"}, -1, 5, 0, 0, 0, ""},
      {"-a last", {"-a"}, -1, 0, 0, 0, 0, ""},
      {"-j last", {"-j"}, -1, 0, 0, 0, 0, ""},
      {"-jt last", {"-jt"}, -1, 0, 0, 0, 0, ""},
      {"-r last", {"-r"}, -1, 0, 0, 0, 0, ""},
      {"-afiletype last", {"-afiletype"}, -1, 0, 0, 0, 0, ""},
      {"-a of 128", {"-a", appId128}, -1, 0, 0, 0, 0, ""},
      {"-a of 127", {"-a", appId127}, 0, 0, 7, 12, 0, ""},
      {"-a 7 keeps the application", {"-a", "3:4", "-a", "7"}, 0, 0, 7, 4, 0, ""},
      {"-a 7:12", {"-a", "7:12"}, 0, 0, 7, 12, 0, ""},
      {"-a :12", {"-a", ":12"}, 0, 0, 12, 0, 0, ""},
      {"-a 7:12:5", {"-a", "7:12:5"}, 0, 0, 7, 12, 0, ""},
      {"unknown tokens", {"-snaptape", "x", "-updateLastCheckpointTime", "-j", "9"}, 0, 9, 0, 0, 0,
       ""},
      {"64-character token", {"-jt", token64}, 0, 0, 0, 0, 0, token64},
      {"longer token", {"-jt", token64 + "zz"}, 0, 0, 0, 0, 0, token64},
      {"job id past 32 bits", {"-j", "4294967297", "-r", "5000000000"}, 0, 4294967297LL, 0, 0,
       5000000000L, ""},
      {"job id within 32 bits", {"-j", "-17", "-r", "1700000000"}, 0, -17, 0, 0, 1700000000L, ""},
      {"not a number", {"-j", "abc", "-r", "x1"}, 0, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    I2::ClBackupLogs backup;
    // A token buffer that held garbage must still end after 64 characters.
    std::memset(backup.GetBackupArgs()->jobToken, 'g', sizeof backup.GetBackupArgs()->jobToken);
    // Cases without -jt expect an empty token, which the garbage put in above would otherwise
    // spoil.
    backup.GetBackupArgs()->jobToken[0] = '\0';
    EXPECT_EQ(Parse(backup, c.args), c.result);
    const plfsBackupArgs& args = *backup.GetBackupArgs();
    EXPECT_EQ(args.jobId, c.jobId);
    EXPECT_EQ(args.hubGroupId, c.installation);
    EXPECT_EQ(args.appId, c.appId);
    EXPECT_EQ(args.backupRefTime, c.refTime);
    // The token is compared for accepted lines only, while the other fields are checked after a
    // refusal too.
    if (c.result == 0) {
      EXPECT_EQ(std::string(args.jobToken), c.token);
    }
  }

  // Covers the switches the table leaves out. For -autocommit this shows just that it is accepted;
  // its effect is seen in the exit code 5 cases of ExitHereTest.
  I2::ClBackupLogs flags;
  ASSERT_EQ(Parse(flags, {"-t", "64", "-silent", "-afiletype", "3", "-quotamgmt",
                          "-endusererase", "-autocommit"}),
            0);
  EXPECT_EQ(flags.GetBackupArgs()->backupType, 64u);
  EXPECT_TRUE(flags.GetBackupArgs()->silent);
  EXPECT_EQ(flags.GetBackupArgs()->aFileType, 3u);
  EXPECT_TRUE(flags.GetEnableQuotaManagement());
  EXPECT_TRUE(flags.GetEnableEndUserErase());
}

class ExitHereTest : public ArchiveJobFixture {};

// Exit code 0 reports the phase as done, 1 the phase as failed and 2 the job as failed; 5 acts
// like 2 with -autocommit and like 1 without it. In the status entries, status is 1 for success
// and 2 for failure, and for is 1 for the phase and 2 for the job.
TEST_F(ExitHereTest, ReportsWhatEachExitCodeModeAndJobStateCallsFor) {
  const std::string refTime = "reference-time 1700000000";
  const std::string update = "update-info flag=0";
  const std::string phaseDone = "status status=1 for=1 restart-phase=0 value=0";
  const std::string phaseFailed = "status status=2 for=1 restart-phase=0 value=0";
  const std::string jobFailed = "status status=2 for=2 restart-phase=0 value=0";
  const std::string finished = "finished timeout-ms=120000";
  struct Case {
    const char* name;
    int exitCode;
    int restartPhase;
    std::vector<std::string> options;  // besides -j and -r
    bool quit;                         // the job manager asked the job to quit
    bool skipUnregistration;
    bool backupClientRegistered;
    std::vector<std::string> recorded;  // after the registrations
    bool phaseCompleted;
  };
  // The modes do not act alike on all codes. Silence drops the reports of codes 0 and 1 but still
  // finishes the job, whereas a silent job failure records nothing at all. A quit holds back the
  // phase's report but not a job failure. Backup types 64 and 128 leave out the reference time.
  // Skipping unregistration removes just the closing "finished" entry, and without a registered
  // backup client nothing is recorded, not even that.
  const Case cases[] = {
      {"success", 0, 0, {"-t", "1"}, false, false, true, {refTime, update, phaseDone, finished}, true},
      {"success, type 64", 0, 0, {"-t", "64"}, false, false, true, {update, phaseDone, finished}, true},
      {"success, type 128", 0, 0, {"-t", "128"}, false, false, true, {update, phaseDone, finished},
       true},
      {"success, silent", 0, 0, {"-silent"}, false, false, true, {finished}, true},
      {"success, told to quit", 0, 0, {}, true, false, true, {finished}, false},
      {"success, skip unregistration", 0, 0, {}, false, true, true, {refTime, update, phaseDone},
       true},
      {"success refused", 0, 0, {}, false, false, false, {}, false},
      {"phase failure", 1, 0, {}, false, false, true, {phaseFailed, finished}, false},
      {"phase failure, restart phase", 1, 3, {}, false, false, true,
       {"status status=2 for=1 restart-phase=3 value=0", finished}, false},
      {"phase failure, silent", 1, 0, {"-silent"}, false, false, true, {finished}, false},
      {"phase failure, told to quit", 1, 0, {}, true, false, true, {finished}, false},
      {"phase failure refused", 1, 0, {}, false, false, false, {}, false},
      {"job failure", 2, 0, {}, false, false, true, {jobFailed, finished}, false},
      {"job failure, told to quit", 2, 0, {}, true, false, true, {jobFailed, finished}, false},
      {"job failure, silent", 2, 0, {"-silent"}, false, false, true, {}, false},
      {"job failure, skip unregistration", 2, 0, {}, false, true, true, {jobFailed}, false},
      {"job failure refused", 2, 0, {}, false, false, false, {}, false},
      {"hard indexing, autocommit", 5, 0, {"-autocommit"}, false, false, true,
       {jobFailed, finished}, false},
      {"hard indexing", 5, 0, {}, false, false, true, {phaseFailed, finished}, false},
      {"hard indexing, autocommit, silent", 5, 0, {"-autocommit", "-silent"}, false, false, true,
       {}, false},
  };
  long long jobId = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new job id per case, from 1001 on, keeps the journals apart, since the cases share one
    // store.
    ++jobId;
    RegisterClients(jobId, c.backupClientRegistered, true);
    if (c.quit) {
      ASSERT_FALSE(store_->RequestJobQuit(static_cast<uint64_t>(jobId)).IsError());
    }
    I2::ClBackupLogs backup;
    std::vector<std::string> args{"-j", std::to_string(jobId), "-r", "1700000000"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(Parse(backup, args), 0);
    backup.setJobObject(backupClient_.get());
    backup.setJobControl(controlClient_.get());
    // Has to be set before exitHere, which is where the job would be unregistered.
    if (c.skipUnregistration) backup.SetSkipJobUnregistration();
    backup.exitHere(c.exitCode, c.restartPhase);

    std::vector<std::string> recorded;
    for (const std::string& line : Journal(jobId)) {
      // Leaves out the entries the test's own preparation made, by prefix, so that what remains
      // comes from exitHere.
      if (line.rfind("register", 0) != 0 && line.rfind("quit-requested", 0) != 0)
        recorded.push_back(line);
    }
    // Comparing whole lists also checks the order of the entries and that there are no others.
    EXPECT_EQ(recorded, c.recorded);
    EXPECT_EQ(Job(jobId).finished, !c.recorded.empty() && c.recorded.back() == finished);
    EXPECT_EQ(backup.DidPhaseComplete(), c.phaseCompleted);
  }
}

TEST_F(ExitHereTest, WithoutJobClientsNothingIsReported) {
  I2::ClBackupLogs backup;
  ASSERT_EQ(Parse(backup, {"-j", std::to_string(archivetest::kJob)}), 0);
  // No clients were lent, so exit code 0 has nobody to report to, and the phase does not count as
  // complete despite the success code.
  backup.exitHere(0, 0);
  backup.exitHere(2, 0);
  EXPECT_TRUE(Journal().empty());
  EXPECT_FALSE(backup.DidPhaseComplete());
}

}  // namespace
