// The host stopped in the middle of a backup job of 4 streams x 200 logs
// and started again while the job still runs at the site store: the
// resumption of unfinished uploads sends every log of the job's log
// directory again, so each reaches the index server (repeats allowed, none
// missing). Once killed (SIGKILL) after about half the logs were played
// back; once ended (SIGTERM) while the index server is down and the host
// holds the logs it could not hand over in its retry queues. Once killed
// after the job was ended at the job manager while its logs waited for an
// index server that was down: the job is then no longer running at the site
// store, and
// the host's held record of the job brings its logs back. Once killed after
// the job was ended while the resumption's queues could not reach the
// database's index server on another machine: the record the resumption
// keeps of the running job brings its logs back.
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "fault_site.h"
#include "indexutils/index_dir_manager.h"
#include "job_dir_fixture.h"
#include "playback_record.h"
#include "sitestore/site_store.h"
#include "testsupport/site_rows.h"

namespace faulttest {
namespace {

constexpr char kDb[] = "dbH";
constexpr int kStreams = 4;
constexpr int kLogs = 200;

class HostRestartTest : public FaultSiteTest {
 protected:
  // The job, running at the site store, whose database this machine's
  // index server serves.
  void RegisterRunningJob(uint64_t jobId) {
    ServeOnly(kDb, ClientName());
    testsupport::PutRunningJob(jobId, ClientName(), backupSet_, 1);
  }
  // The job's end at the job manager (its archive phase ended).
  void ReportJobDone(uint64_t jobId) {
    testsupport::PutEndedJob(jobId, ClientName(), backupSet_, 1);
  }

  // Waits for every log of the job's log directory to be played back after
  // the restart, prints what was written and what arrived, and fails on any
  // log missing.
  void ExpectEveryLogPlayed(uint64_t jobId, const simbackup::JobReport& report,
                            size_t playedBefore) {
    const std::string journal = simbackup::PlaybackJournalOf(ClientName());
    const std::map<std::string, std::string> logs = LocalLogs(jobId);
    Eventually([&] { return Missing(logs, Played(journal, jobId)).empty(); },
               "every log of the job to be played back after the restart");
    for (const simbackup::StreamReport& s : report.streams)
      std::printf("stream %s ended: %s\n", s.name.c_str(), s.failure.c_str());
    std::map<std::string, size_t> written, arrived;
    for (const auto& [subject, path] : logs) ++written[subject.substr(0, subject.find(' '))];
    const PlayedLogs played = Played(journal, jobId);
    for (const auto& [stream, paths] : played) arrived[stream] = paths.size();
    std::printf("played back before the restart: %zu\n", playedBefore);
    Print("sent", written);
    Print("arrived", arrived);
    const std::vector<std::string> missing = Missing(logs, played);
    for (const std::string& subject : missing) std::printf("missing: %s\n", subject.c_str());
    EXPECT_GT(logs.size(), 0u);
    EXPECT_EQ(missing, std::vector<std::string>()) << "logs missing at the index server";
    EXPECT_NE(ServiceLog().find("Resuming uploads for jobs that reserved this Data Mover"),
              std::string::npos);
  }
};

TEST_F(HostRestartTest, KilledAfterHalfTheLogsTheResumptionDeliversEveryLog) {
  constexpr uint64_t kJob = 51;
  ASSERT_NO_FATAL_FAILURE(RegisterRunningJob(kJob));
  ASSERT_GE(StartIndexServer(), 0);
  int host = StartHost();
  ASSERT_GE(host, 0);
  const std::string journal = simbackup::PlaybackJournalOf(ClientName());

  simbackup::JobReport report;
  std::thread job([&] { simbackup::RunJob(Job(kJob, kDb, kStreams, kLogs, 2048), report); });
  const bool half =
      Eventually([&] { return Count(Played(journal, kJob)) >= kStreams * kLogs / 2; },
                 "half the logs of the job to be played back");
  Stop(host, SIGKILL);
  job.join();
  ASSERT_TRUE(half) << "the job never got half its logs played back";
  const size_t playedBefore = Count(Played(journal, kJob));

  host = StartHost();
  ASSERT_GE(host, 0);
  ExpectEveryLogPlayed(kJob, report, playedBefore);
}

TEST_F(HostRestartTest, EndedWithUploadsQueuedTheResumptionDeliversEveryLog) {
  constexpr uint64_t kJob = 52;
  ASSERT_NO_FATAL_FAILURE(RegisterRunningJob(kJob));
  int server = StartIndexServer();
  ASSERT_GE(server, 0);
  int host = StartHost();
  ASSERT_GE(host, 0);
  const std::string journal = simbackup::PlaybackJournalOf(ClientName());

  simbackup::JobReport report;
  std::thread job([&] { simbackup::RunJob(Job(kJob, kDb, kStreams, kLogs, 2048), report); });
  const bool quarter =
      Eventually([&] { return Count(Played(journal, kJob)) >= kStreams * kLogs / 4; },
                 "a quarter of the logs of the job to be played back");
  Stop(server, SIGKILL);
  // The logs handed over from now on wait in the host's retry queues.
  const bool queued = Eventually([&] {
    return ServiceLog().find("Failed to send playback request") != std::string::npos ||
           ServiceLog().find("Upload attempt failed") != std::string::npos;
  }, "a delivery to the dead index server to fail");
  Stop(host, SIGTERM);
  job.join();
  ASSERT_TRUE(quarter) << "the job never got a quarter of its logs played back";
  EXPECT_TRUE(queued) << "no upload was queued for a retry";
  const size_t playedBefore = Count(Played(journal, kJob));

  server = StartIndexServer();
  ASSERT_GE(server, 0);
  host = StartHost();
  ASSERT_GE(host, 0);
  ExpectEveryLogPlayed(kJob, report, playedBefore);
}

// The commit is answered while the index server is down (the logs wait in
// the host's retry queues), the job is reported done, the host is killed:
// its record of the job's undelivered logs makes the next start send them.
TEST_F(HostRestartTest, KilledAfterTheJobWasReportedDoneTheHeldLogsAreDelivered) {
  constexpr uint64_t kJob = 53;
  ASSERT_NO_FATAL_FAILURE(RegisterRunningJob(kJob));
  int host = StartHost();
  ASSERT_GE(host, 0);
  simbackup::JobReport report;
  simbackup::RunJob(Job(kJob, kDb, 2, 10, 2048), report);
  ASSERT_EQ(report.FailedStreams(), 0);
  ASSERT_EQ(report.LogFiles(), 20);
  ASSERT_NO_FATAL_FAILURE(ReportJobDone(kJob));
  EXPECT_EQ(HeldJobRecords(), 1u) << "the committed job's undelivered logs are not held";
  Stop(host, SIGKILL);

  ASSERT_GE(StartIndexServer(), 0);
  host = StartHost();
  ASSERT_GE(host, 0);
  ExpectEveryLogPlayed(kJob, report, 0);
  simbackup::PlaybackSummary summary;
  ASSERT_FALSE(simbackup::ReadPlayback(simbackup::PlaybackJournalOf(ClientName()), kJob, 1,
                                       summary)
                   .IsError());
  EXPECT_TRUE(summary.firstInOrder) << "a stream's logs were played back out of order";
  EXPECT_TRUE(Eventually([&] { return HeldJobRecords() == 0; },
                         "the record of the delivered logs to go"));
}

// A host killed after it took a job's logs and before it handled their
// stream's commit leaves them in the job's log directory with no queue, no
// held record and no pending playback: the next start's resumption is all
// that sends them, while the job still runs at the job manager. Here its
// queues cannot reach the database's index server (on client2, whose log
// manager is down), the job is then reported done and the host killed: the
// start after still ships every log, and client2 plays each back in order.
TEST_F(HostRestartTest, KilledAfterTheJobEndedWhileItsResumedLogsWaitedTheyAreDelivered) {
  constexpr uint64_t kJob = 54;
  constexpr char kReceiver[] = "client2";
  ServeOnly(kDb, kReceiver);
  WriteSiteFile(std::string("machines/") + kReceiver + "/registry.ini", "");
  testsupport::PutRunningJob(kJob, ClientName(), backupSet_, 1);
  std::string jobDir;
  ASSERT_FALSE(I2::IndexDirManager::Instance()
                   ->GetJobLogDir(ClientName(), 2, backupSet_, kJob, jobDir, 0)
                   .IsError());
  shippingtest::JobDirBuilder taken(jobDir);
  for (const char* stream : {"stream1", "stream2"}) {
    taken.Component(kDb, stream, "node1", "1", 10);
    taken.StreamInfoFile(kDb, stream, {}, 0, {"node1*1"});
  }
  const std::map<std::string, std::string> logs = LocalLogs(kJob);
  ASSERT_EQ(logs.size(), 20u);

  int host = StartHost();
  ASSERT_GE(host, 0);
  ASSERT_TRUE(Eventually([&] {
    return ServiceLog().find("Target [client2/LogManager] unavailable") != std::string::npos;
  }, "the resumed queues to find client2's log manager down"));
  ASSERT_NO_FATAL_FAILURE(ReportJobDone(kJob));
  Stop(host, SIGKILL);

  ASSERT_GE(StartIndexServer(kReceiver), 0);
  ASSERT_GE(StartHost(kReceiver), 0);
  ASSERT_GE(StartHost(), 0);
  const std::string journal = simbackup::PlaybackJournalOf(kReceiver);
  Eventually([&] { return Missing(logs, Played(journal, kJob)).empty(); },
             "every log of the job to be played back at client2");
  const std::vector<std::string> missing = Missing(logs, Played(journal, kJob));
  for (const std::string& subject : missing) std::printf("missing: %s\n", subject.c_str());
  EXPECT_EQ(missing, std::vector<std::string>()) << "logs missing at client2";
  simbackup::PlaybackSummary summary;
  ASSERT_FALSE(simbackup::ReadPlayback(journal, kJob, 1, summary).IsError());
  EXPECT_TRUE(summary.firstInOrder) << "a stream's logs were played back out of order";
  EXPECT_TRUE(Eventually([&] { return HeldJobRecords() == 0; },
                         "the record of the delivered logs to go"));
}

}  // namespace
}  // namespace faulttest
