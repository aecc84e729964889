// The wait for playback against a scripted index server on the manual
// clock: the answer runs of the index server, the sleeps between resends,
// the settings, the pending causes and what the session cache gets back.
#include <gtest/gtest.h>

#include "archive_requests.h"
#include "index_ops_fixture.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"

namespace archivetest {

namespace {

using Answers = std::vector<WQMessageBase>;
constexpr const char kNotComplete[] =
    "Playback did not complete. Please check IndexServer.log for more details";

class PlaybackWaitTest : public IndexOpsTest {
 protected:
  CZuError Wait(JobManager::ArchiveIndexParam& request,
                std::chrono::seconds receiveStep = std::chrono::seconds(0),
                const std::function<void()>& onStep = nullptr) {
    Indexing::IndexingBackupRestartInformation restart;
    restart.setint64(1, 1, 0, Indexing::IndexingBackupRestartInformation::kTag, 0xcdcff2);
    return RunStep(
        [&] {
          return archiver_.WaitForPlaybackDone(request, 12, restart, kJob, 0, ClientName(), 99);
        },
        receiveStep, onStep);
  }
  CZuError Wait() {
    JobManager::ArchiveIndexParam request = JobRequest();
    return Wait(request);
  }
  static Answers NotYet() { return {BrowseAnswer(3, 10, "not yet"), BrowseAnswer(5)}; }
};

// An answer run ends with a status-5 response; what came before it decides.
TEST_F(PlaybackWaitTest, AnswerRunsDecideTheOutcome) {
  struct Case {
    const char* name;
    std::vector<Answers> runs;
    bool ok;
    const char* logged;
  };
  const Case cases[] = {
      {"lone status 5", {{BrowseAnswer(5)}}, true, "Playback completed"},
      {"presets 0: the first not-yet fails", {NotYet()}, false,
       "Timed out waiting for playback to complete"},
      {"code 7, then its status 5", {{BrowseAnswer(3, 7, "bad db"), BrowseAnswer(5)}}, false,
       "Playback failed with error [bad db]"},
      {"a message of another class", {{AckAnswer()}}, false,
       "received unkonwn msg id [Common::Ack]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Answers& run : c.runs) server_.Then(run);
    const size_t before = server_.Requests().size();
    const size_t causes = PendingCauses(kJob, "0x0E000124");
    CZuError err = Wait();
    EXPECT_EQ(!err.IsError(), c.ok) << err.AsString();
    if (!c.ok) {
      EXPECT_NE(err.AsString().find(kNotComplete), std::string::npos) << err.AsString();
    }
    EXPECT_EQ(server_.Requests().size() - before, 1u);
    EXPECT_NE(ArchiveLog().find(c.logged), std::string::npos);
    EXPECT_EQ(PendingCauses(kJob, "0x0E000124") - causes, c.ok ? 0u : 1u);
  }
}

TEST_F(PlaybackWaitTest, CompletedWaitHandsTheRestartInformationOverAndTheSessionBack) {
  server_.Then({BrowseAnswer(5)});
  server_.Then({BrowseAnswer(5)});
  ASSERT_FALSE(Wait().IsError());
  EXPECT_NE(Job().restartInfo.find("Indexing_IndexingBackupRestartInformation"), std::string::npos);
  // The browse request names the job, the database and the index server's
  // entity as the index server reads them.
  WQMessageBase browse = server_.Requests().front().message;
  ASSERT_EQ(browse.getTagID(), databrowse::BrowseRequest::kTag);
  const std::string text = browse.AsString();
  EXPECT_NE(text.find("WaitForPlayback_880"), std::string::npos) << text;
  EXPECT_NE(text.find("indexedJobId=\"880\""), std::string::npos) << text;
  // The second wait finds the first one's session kept by the cache.
  ASSERT_FALSE(Wait().IsError());
  EXPECT_EQ(server_.SessionCount(), 1u);
}

// Seven not-yet answers in a row: six resends after 20 seconds, the seventh
// after the configured sleep; a configured sleep of 0 or less takes the 20
// seconds instead of resending at once.
TEST_F(PlaybackWaitTest, ResendsSleepTwentySecondsSixTimesThenTheConfiguredSleep) {
  struct Case {
    const char* sleep;
    int64_t seventh;
  };
  for (const Case& c : {Case{"90", 90}, Case{"0", 20}, Case{"-5", 20}}) {
    SCOPED_TRACE(c.sleep);
    SetIndexing("WAIT_FOR_PLAYBACK_PERIOD_IN_MINS", "60");
    SetIndexing("WAIT_FOR_PLAYBACK_SLEEP_IN_SECONDS", c.sleep);
    const size_t before = server_.Requests().size();
    server_.Then(8, NotYet());
    server_.Then({BrowseAnswer(5)});
    ASSERT_FALSE(Wait().IsError());
    std::vector<int64_t> gaps = Gaps();
    gaps.erase(gaps.begin(), gaps.begin() + static_cast<long>(before));
    EXPECT_EQ(gaps, (std::vector<int64_t>{20, 20, 20, 20, 20, 20, c.seventh, c.seventh}));
  }
}

TEST_F(PlaybackWaitTest, StillRunningAfterFiveMinutesIsRaisedOnce) {
  SetIndexing("WAIT_FOR_PLAYBACK_PERIOD_IN_MINS", "60");
  SetIndexing("WAIT_FOR_PLAYBACK_SLEEP_IN_SECONDS", "20");
  server_.Then(20, NotYet());
  server_.Then({BrowseAnswer(5)});
  ASSERT_FALSE(Wait().IsError());
  EXPECT_GT(Elapsed(), 300);
  EXPECT_EQ(PendingCauses(kJob, "0x0E000125"), 1u);
  EXPECT_EQ(PendingCauses(kJob, "0x0E000124"), 0u);
}

TEST_F(PlaybackWaitTest, LimitReachedWithARetryPendingFails) {
  SetIndexing("WAIT_FOR_PLAYBACK_PERIOD_IN_MINS", "1");
  server_.Then(10, NotYet());
  CZuError err = Wait();
  ASSERT_TRUE(err.IsError());
  // 20-second sleeps: the answer after the third resend comes at 60 s.
  EXPECT_EQ(server_.Requests().size(), 4u);
  EXPECT_EQ(PendingCauses(kJob, "0x0E000124"), 1u);
}

// A silent index server: each receive times out after 120 s and quit is
// asked before the next one; the wait ends once quit is asked. Each step
// waits for the receive to look at the clock again, so the test steps ten
// seconds at a time: a step per second would make it hundreds of round
// trips between the threads, too slow on a loaded machine.
TEST_F(PlaybackWaitTest, RepeatedTimeOutsAskQuitEveryReceive) {
  JobManager::ArchiveIndexParam request = JobRequest();
  CZuError err = Wait(request, std::chrono::seconds(10), [&] {
    if (Elapsed() >= 250) quit_ = true;
  });
  ASSERT_TRUE(err.IsError());
  EXPECT_GE(Elapsed(), 250);
  EXPECT_LE(Elapsed(), 250 + 120 + 30);
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(PendingCauses(kJob, "0x0E000124"), 1u);
}

// A quit asked in the middle of a receive ends the wait within the
// receive's one-second slices (plus the test's stepping slack), not at its
// 120 seconds.
TEST_F(PlaybackWaitTest, AQuitEndsASilentReceiveBeforeItsTimeOut) {
  JobManager::ArchiveIndexParam request = JobRequest();
  CZuError err = Wait(request, std::chrono::seconds(1), [&] {
    if (Elapsed() >= 30) quit_ = true;
  });
  ASSERT_TRUE(err.IsError());
  EXPECT_LE(Elapsed(), 30 + 60) << "ended at " << Elapsed();
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The configured sleep before the seventh resend is waited in slices that
// ask quit: an hour's sleep ends within a second of the quit.
TEST_F(PlaybackWaitTest, TheLongSleepEndsAtQuit) {
  SetIndexing("WAIT_FOR_PLAYBACK_PERIOD_IN_MINS", "600");
  SetIndexing("WAIT_FOR_PLAYBACK_SLEEP_IN_SECONDS", "3600");
  server_.Then(7, NotYet());
  JobManager::ArchiveIndexParam request = JobRequest();
  CZuError err = Wait(request, std::chrono::seconds(0), [&] {
    if (Elapsed() >= 6 * 20 + 100) quit_ = true;
  });
  ASSERT_TRUE(err.IsError());
  EXPECT_LE(Elapsed(), 6 * 20 + 100 + 1);
  EXPECT_EQ(server_.Requests().size(), 7u);
}

// With lent job clients the archiver has none of its own: the lent one
// names the archive job in the job entry of a source job's wait.
TEST_F(PlaybackWaitTest, LentClientsNameTheArchiveJobOfASourceJob) {
  server_.Then({BrowseAnswer(5)});
  JobManager::ArchiveIndexParam request = JobRequest();
  request.setint64(35, 59, 5000, JobManager::ArchiveIndexParam::kTag, 0xec511);
  Indexing::IndexingBackupRestartInformation restart;
  ASSERT_FALSE(RunStep([&] {
                 return archiver_.WaitForPlaybackDone(request, 12, restart, 5000, 0x800,
                                                      ClientName(), 99);
               }).IsError());
  const std::string text = server_.Requests().front().message.AsString();
  EXPECT_NE(text.find("jobId=&quot;880&quot;"), std::string::npos) << text;
  EXPECT_NE(text.find("indexedJob=&quot;5000&quot;"), std::string::npos) << text;
}

TEST_F(PlaybackWaitTest, WithoutAJobClientTheWaitGoesOnAndSaysSo) {
  I2::Archiver bare;
  ASSERT_FALSE(bare.Initialize(I2::Utils::QuitFlagChecker_t(&quit_)).IsError());
  server_.Then({BrowseAnswer(5)});
  JobManager::ArchiveIndexParam request = Request(kJob, CommandLine(kJob, kToken));
  request.setint64(35, 59, 5000, JobManager::ArchiveIndexParam::kTag, 0xec511);  // a source job
  AddIndexServer(request, ClientName(), {1});
  Indexing::IndexingBackupRestartInformation restart;
  CZuError err = RunStep(
      [&] { return bare.WaitForPlaybackDone(request, 12, restart, 5000, 0, ClientName(), 99); });
  EXPECT_FALSE(err.IsError()) << err.AsString();
  EXPECT_NE(ArchiveLog().find("No job client: the restart information is not handed"),
            std::string::npos);
}

TEST_F(PlaybackWaitTest, AnIndexServerEntryWithoutEngineTypesIsRefusedBeforeASession) {
  JobManager::ArchiveIndexParam request = JobRequest(false);
  CZuError err = Wait(request);
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  EXPECT_EQ(server_.SessionCount(), 0u);
}

// A wait that did not end with its answer run aborts its session: the next
// user of the cache gets a new one, and no late answer.
TEST_F(PlaybackWaitTest, AnUncleanEndAbortsTheSessionBeforeItGoesBack) {
  server_.Then({AckAnswer(), BrowseAnswer(5)});
  ASSERT_TRUE(Wait().IsError());
  server_.Then({BrowseAnswer(5)});
  EXPECT_FALSE(Wait().IsError());
  EXPECT_EQ(server_.SessionCount(), 2u);
}

}  // namespace

}  // namespace archivetest
