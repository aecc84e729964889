// Data validation and hard commit against a scripted index server on the
// manual clock: the answers, the resends a minute apart, the limits and the
// failed-component record.
#include <gtest/gtest.h>

#include "index_ops_fixture.h"
#include "testsupport/wait_until.h"

namespace archivetest {

namespace {

constexpr uint32_t kValidationParamTag = JobManager::ArchiveIndexParam::kTag;

class IndexValidationTest : public IndexOpsTest {
 protected:
  CZuError Validate(JobManager::ArchiveIndexParam& request,
                    std::chrono::seconds receiveStep = std::chrono::seconds(0)) {
    return RunStep([&] { return archiver_.DoIndexDataValidation(request, 12, kJob, 0x40); },
                   receiveStep);
  }
  CZuError Validate() {
    JobManager::ArchiveIndexParam request = JobRequest();
    return Validate(request);
  }
  CZuError Commit(std::chrono::seconds receiveStep = std::chrono::seconds(0)) {
    JobManager::ArchiveIndexParam request = JobRequest();
    return RunStep([&] { return archiver_.HardCommitJobInIndex(request, kJob, 0x40); },
                   receiveStep);
  }
};

TEST_F(IndexValidationTest, FileSystemTypesNeedAnExtentBitmapThisPlatformCannotGive) {
  for (int64_t type : {80, 22, 200103, 33, 29}) {
    SCOPED_TRACE(type);
    JobManager::ArchiveIndexParam request = JobRequest();
    request.setint64(21, 33, type, kValidationParamTag, 0x4de77e);
    CZuError err = Validate(request);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 1014);
    EXPECT_NE(err.AsString().find("Data Mover platform is not supported for running Block Level "
                                  "Backups"),
              std::string::npos);
  }
  EXPECT_EQ(server_.SessionCount(), 0u);
}

TEST_F(IndexValidationTest, AnswersDecideTheValidation) {
  struct Case {
    const char* name;
    std::vector<WQMessageBase> answers;
    int errNo;  // 0: validated
    const char* text;
  };
  const Case cases[] = {
      {"progress, then no error", {ValidationAnswer(0, "", true), ValidationAnswer(0)}, 0, ""},
      {"extent validation failed", {ValidationAnswer(1014, "extents differ")}, 1014,
       "Extent validation failed due to error [extents differ]."},
      {"another class", {AckAnswer()}, 22, "Received unexpected msg with Tag [Common::Ack]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Then(c.answers);
    const size_t causes = PendingCauses(kJob, "0x0E000137");
    CZuError err = Validate();
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), c.errNo) << err.AsString();
    EXPECT_NE(err.AsString().find(c.text), std::string::npos) << err.AsString();
    EXPECT_EQ(PendingCauses(kJob, "0x0E000137") - causes, c.errNo == 1014 ? 1u : 0u);
  }
  bool found = false;
  std::string components;
  ASSERT_FALSE(store_->GetFailedComponents("db", found, components).IsError());
  EXPECT_FALSE(found) << "no component list, no record";
}

TEST_F(IndexValidationTest, FailedComponentsAreLoggedJoinedAndRecorded) {
  server_.Then({ValidationAnswer(1014, "extents differ", false, {"a", "b"}, true)});
  CZuError err = Validate();
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 1014);
  EXPECT_NE(ArchiveLog().find("Failed to validate extents in index for components [a,b]"),
            std::string::npos);
  bool found = false;
  std::string components;
  ASSERT_FALSE(store_->GetFailedComponents("db", found, components).IsError());
  EXPECT_TRUE(found);
  EXPECT_EQ(components, "a,b");
}

TEST_F(IndexValidationTest, SevenErrorAnswersResendSixTimesAMinuteApart) {
  server_.Then(7, {ValidationAnswer(5, "busy")});
  CZuError err = Validate();
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("Max retry limit reached."), std::string::npos);
  EXPECT_EQ(Gaps(), (std::vector<int64_t>{60, 60, 60, 60, 60, 60}));
}

// The setting is read as seconds, whatever its name says; progress answers
// do not extend it.
TEST_F(IndexValidationTest, TheLimitIsReadAsSeconds) {
  struct Case {
    const char* setting;
    int64_t limit;
  };
  for (const Case& c : {Case{"60", 60}, Case{nullptr, 3600}}) {
    SCOPED_TRACE(c.limit);
    if (c.setting != nullptr) SetIndexing("WAIT_FOR_DATA_VALIDATION_PERIOD_IN_MINS", c.setting);
    const int64_t begin = Elapsed();
    server_.Then({ValidationAnswer(0, "", true)});
    JobManager::ArchiveIndexParam request = JobRequest();
    CZuError err = Validate(request, std::chrono::seconds(10));
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.AsString().find("Timed out while waiting for data validation to complete."),
              std::string::npos);
    EXPECT_GE(Elapsed() - begin, c.limit);
    EXPECT_LT(Elapsed() - begin, c.limit + 600);
    if (c.setting != nullptr) SetIndexing("WAIT_FOR_DATA_VALIDATION_PERIOD_IN_MINS", "3600");
  }
}

TEST_F(IndexValidationTest, HardCommitAnswers) {
  struct Case {
    const char* name;
    std::vector<std::vector<WQMessageBase>> runs;  // one per request
    const char* text;  // "": committed
  };
  const Case cases[] = {
      {"no error code", {{CommitAnswer(0)}}, ""},
      {"another class", {{AckAnswer()}}, "Received unexpected msg with Tag [Common::Ack]"},
      {"an error code, then none", {{CommitAnswer(9, "later")}, {CommitAnswer(0)}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<WQMessageBase>& run : c.runs) server_.Then(run);
    CZuError err = Commit();
    EXPECT_EQ(err.IsError(), c.text[0] != '\0') << err.AsString();
    EXPECT_NE(err.AsString().find(c.text), std::string::npos) << err.AsString();
  }
}

// Error answers every time: the 300-second bound ends the wait before the
// sixth resend. The fifth resend is the step's last act, sent as the clock
// reaches the bound: the server may record it only after the step has
// returned, so it is waited for; a seventh would have needed another
// minute of clock time.
TEST_F(IndexValidationTest, HardCommitErrorsEndAtTheBound) {
  server_.Then(10, {CommitAnswer(9, "later")});
  CZuError err = Commit();
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("Timed out while waiting for job hard commit request to process."),
            std::string::npos);
  EXPECT_EQ(Elapsed(), 300);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.Requests().size() >= 6; },
                                     testsupport::kWaitGuard, "the last resend to arrive"));
  EXPECT_EQ(server_.Requests().size(), 6u);
  EXPECT_EQ(Gaps(), (std::vector<int64_t>{60, 60, 60, 60, 60}));
}

// A silent index server: receives time out at about 120, 240 and 360
// seconds and the check before the fourth ends the wait.
TEST_F(IndexValidationTest, HardCommitToASilentServerEndsBeforeTheFourthReceive) {
  CZuError err = Commit(std::chrono::seconds(1));
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("Timed out while waiting for job hard commit request to process."),
            std::string::npos);
  EXPECT_GE(Elapsed(), 360);
  EXPECT_LT(Elapsed(), 480);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// A silent index server: a quit asked in the middle of a receive ends the
// step within the receive's one-second slices (plus the test's stepping
// slack), not at its 120 seconds.
TEST_F(IndexValidationTest, AQuitEndsASilentReceiveBeforeItsTimeOut) {
  JobManager::ArchiveIndexParam request = JobRequest();
  const std::function<CZuError()> steps[] = {
      [&] { return archiver_.DoIndexDataValidation(request, 12, kJob, 0x40); },
      [&] { return archiver_.HardCommitJobInIndex(request, kJob, 0x40); },
  };
  for (const auto& step : steps) {
    quit_ = false;
    const int64_t quitAt = Elapsed() + 30;
    CZuError err = RunStep(step, std::chrono::seconds(1), [&] {
      if (Elapsed() >= quitAt) quit_ = true;
    });
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.AsString().find("Quit received."), std::string::npos) << err.AsString();
    EXPECT_LE(Elapsed(), quitAt + 60) << "ended at " << Elapsed();
  }
}

}  // namespace

}  // namespace archivetest
