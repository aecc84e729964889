// Archive requests: the line the dispatcher logs of each keeps the job's
// token out; and an archive job that throws, on both roads to it (a job the
// host submits and an archive request received as a message): the error is
// caught and logged, its job id leaves the running-archiver set, a
// requester is answered with the failure, the service can go idle and the
// same job is taken again.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "messages/message_classes.h"
#include "request_messages.h"
#include "runtime/ev_debug.h"
#include "service/archive_job_body.h"
#include "service/message_fields.h"
#include "service_fixture.h"

namespace svctest {
namespace {

// Jobs 950 and 951 throw an error result, 952 and 953 a standard
// exception, 954 and 955 something else.
CZuError ThrowingJob(JobManager::ArchiveIndexParam& request) {
  const long long jobId = static_cast<long long>(I2::fields::ArchiveJobId(request));
  if (jobId >= 954) throw jobId;
  if (jobId >= 952) throw std::runtime_error("the archive job ran out (job " + std::to_string(jobId) + ")");
  throw FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "the archive job broke off (job %lld)", jobId);
}

class ArchiveRequestTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    I2::SetArchiveJobBody(ThrowingJob);
    ASSERT_NO_FATAL_FAILURE(StartService(true));
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    I2::SetArchiveJobBody(nullptr);
  }

  // Starts the archive job of jobId on one of the two roads; true when it
  // was accepted.
  bool Start(bool fromHost, int64_t jobId) {
    if (!fromHost) {
      Send(*ArchiveRequest(jobId, true));
      return queue_.WaitForItems(1);
    }
    std::string job;
    EXPECT_EQ(ArchiveRequest(jobId, true)->serialize(job, false), kWQXmlOk);
    WQSession::OnDemandServiceStatusType status = WQSession::kOnDemandServiceRefused;
    EXPECT_FALSE(service_->SubmitJob(job, status, WQSession::kOnDemandServiceSubmitJob).IsError());
    return status == WQSession::kOnDemandServiceStarted;
  }
  std::string ProcessLog() const {
    std::ifstream in(MachineDir() + "/logs/" + EvDebug::GetProcessLogName() + ".log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(ArchiveRequestTest, AJobThatThrowsLeavesTheRunningSetAndTheServiceGoesIdle) {
  struct Case {
    const char* what;
    int64_t jobId;
    bool fromHost;
    int code;               // of the failure the requester is answered with
    std::string logged;     // in the line of the failure
  };
  const Case cases[] = {
      {"submitted by the host", 950, true, EIO, "the archive job broke off (job 950)"},
      {"received as a message", 951, false, EIO, "the archive job broke off (job 951)"},
      {"a standard exception, submitted", 952, true, ECANCELED, "the archive job ran out (job 952)"},
      {"a standard exception, received", 953, false, ECANCELED, "the archive job ran out (job 953)"},
      {"anything else, submitted", 954, true, ECANCELED, "with an unknown exception"},
      {"anything else, received", 955, false, ECANCELED, "with an unknown exception"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(c.fromHost, c.jobId));
    ASSERT_EQ(queue_.Size(), 1u);
    EXPECT_EQ(service_->GetArchiversRunning(), 1u);
    service_->CheckAndRaiseIdleEvent();
    EXPECT_EQ(TakeIdleSignals(), 0) << "idle while the job waits to run";

    queue_.RunAll();
    EXPECT_EQ(service_->GetArchiversRunning(), 0u) << "the job's id stayed in the set";
    if (!c.fromHost) {
      std::unique_ptr<WQMessageBase> ack = Receive();
      ASSERT_NE(ack, nullptr) << "no acknowledgement";
      EXPECT_EQ(static_cast<uint32_t>(ack->getint64(1, Common::Ack::kTag, 0x9cb015)),
                static_cast<uint32_t>(-c.code))
          << "a job that broke off acknowledged as done";
    }
    const std::string line = "[" + std::to_string(c.jobId) +
                             "] Error while Handling ArchiveMessage: [[errno " +
                             std::to_string(c.code) + ",";
    EXPECT_NE(ProcessLog().find(line), std::string::npos) << ProcessLog();
    EXPECT_NE(ProcessLog().find(c.logged), std::string::npos);
    service_->CheckAndRaiseIdleEvent();
    EXPECT_EQ(TakeIdleSignals(), 1) << "never idle after the job threw";

    EXPECT_TRUE(Start(c.fromHost, c.jobId)) << "the same job refused after it threw";
    queue_.RunAll();
    if (!c.fromHost) {
      EXPECT_NE(Receive(), nullptr) << "no acknowledgement";
    }
    EXPECT_EQ(service_->GetArchiversRunning(), 0u);
  }
}

TEST_F(ArchiveRequestTest, TheRequestIsLoggedWithItsTokensMasked) {
  constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
  std::unique_ptr<WQMessageBase> request = ArchiveRequest(960, true);
  request->setstring(13, 19, "IdxArchive -j 960 -jt 960:7f3a9c5e -vm lm1", kTag, 0x2dd0e0);
  request->setstring(7, 7, "tok-51d2b8", kTag, 0x1efc3c);
  Send(*request);
  ASSERT_TRUE(queue_.WaitForItems(1));
  const std::string log = ProcessLog();
  const size_t line = log.find("inXml=");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string logged = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(logged.find("commandLine=\"IdxArchive -j 960 -jt **** -vm lm1\""), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("jobToken=\"****\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("jobId=\"960\""), std::string::npos) << logged;
  for (const char* secret : {"7f3a9c5e", "tok-51d2b8"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
}

// A job text the host hands over that does not decode is logged whole at
// error level, its token values masked.
TEST_F(ArchiveRequestTest, AnUndecodableJobTextIsLoggedWithItsTokensMasked) {
  std::string text =
      "<JobManager_ArchiveIndexParam jobId=\"970\" jobToken=\"tok-9c41e7\" "
      "commandLine=\"-j 970 -jt 970:5be2a1d0 -t 1\"";
  WQSession::OnDemandServiceStatusType status = WQSession::kOnDemandServiceStarted;
  ASSERT_FALSE(service_->SubmitJob(text, status, WQSession::kOnDemandServiceSubmitJob).IsError());
  EXPECT_EQ(status, WQSession::kOnDemandServiceRefused);
  const std::string log = ProcessLog();
  const size_t line = log.find("Unable to unserialise XML string [");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string logged = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(logged.find("jobToken=\"****\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("-jt **** -t 1"), std::string::npos) << logged;
  for (const char* secret : {"tok-9c41e7", "5be2a1d0"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
}

}  // namespace
}  // namespace svctest
