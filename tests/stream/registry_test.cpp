// The registry of backup jobs and their streams: begin and end bookkeeping,
// the refusals, the stream key, and a handler that outlives its stream for
// whoever found it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "foundation/crc.h"
#include "foundation/os.h"
#include "shipping/bkp_jobs_handler.h"
#include "shipping/uploads_handler.h"
#include "stream_fixture.h"

namespace streamtest {
namespace {

// Each test has a registry and an upload handler of its own, not the process-wide instance, so job
// counts start at zero.
class RegistryTest : public StreamFixture {
 protected:
  void SetUp() override {
    StreamFixture::SetUp();
    uploads_ = std::make_unique<I2::UploadsHandler>();
    ASSERT_FALSE(uploads_->Initialize(I2::Utils::QuitFlagChecker_t(&quit_)).IsError());
    registry_ = std::make_unique<I2::BkpJobsHandler>(uploads_.get());
  }
  void TearDown() override {
    // The registry was given a raw pointer to the upload handler, so it has to go first.
    registry_.reset();
    uploads_.reset();
    StreamFixture::TearDown();
  }

  // The job number goes into the stream information as well as into the call, so the two agree.
  CZuError Begin(uint64_t job, const std::string& stream, bool skipLoggingClient = false) {
    Indexing::StreamInfo info = Stream(stream);
    info.setint64(1, 1, static_cast<int64_t>(job), Indexing::StreamInfo::kTag, 0x9a9b8);
    return registry_->HandleBeginStream(job, stream, info, skipLoggingClient);
  }
  CZuError End(uint64_t job, const std::string& stream) {
    return registry_->HandleEndStream(job, stream);
  }
  // Drops the lookup's error: a null result is how the tests see that a stream is not registered.
  // A result that is not null shares ownership and keeps the handler alive.
  std::shared_ptr<I2::BkpStreamHandler> Find(uint64_t job, const std::string& stream) {
    std::shared_ptr<I2::BkpStreamHandler> handler;
    (void)I2::GetBkpStreamHandler(*registry_, job, stream, handler);
    return handler;
  }
  static bool Says(const CZuError& err, const std::string& text) {
    return err.AsString().find(text) != std::string::npos;
  }

  // The upload handler is given this flag's address, so the flag is declared first and destroyed
  // last.
  std::atomic<bool> quit_{false};
  std::unique_ptr<I2::UploadsHandler> uploads_;
  std::unique_ptr<I2::BkpJobsHandler> registry_;
};

// Counts the times the allocator's free memory is given back.
class TrimCountingOs : public FXPosixOs {
 public:
  // Counts the call and then does the real work, so the code under test behaves as usual.
  int ReleaseFreeMemory() override {
    ++releases;
    return FXPosixOs::ReleaseFreeMemory();
  }
  std::atomic<int> releases{0};
};

// A job's end also gives the memory its streams freed back to the system,
// once, at its last stream.
TEST_F(RegistryTest, AJobStaysRegisteredUntilItsLastStreamEnds) {
  TrimCountingOs os;
  FXOsOverride useOs(os);
  ASSERT_FALSE(Begin(7, "s1").IsError());
  ASSERT_FALSE(Begin(7, "s2").IsError());
  EXPECT_EQ(registry_->GetRegisteredJobs(), 1u);
  ASSERT_FALSE(End(7, "s1").IsError());
  EXPECT_EQ(registry_->GetRegisteredJobs(), 1u);
  EXPECT_EQ(Find(7, "s1"), nullptr);
  ASSERT_NE(Find(7, "s2"), nullptr);
  // The first stream's end leaves the job registered and must not release memory. The last one's
  // end brings the count to 1.
  EXPECT_EQ(os.releases.load(), 0);
  ASSERT_FALSE(End(7, "s2").IsError());
  EXPECT_EQ(registry_->GetRegisteredJobs(), 0u);
  EXPECT_EQ(os.releases.load(), 1);
  // The upload handler's retry loop calls the OS too: it ends before os.
  registry_.reset();
  uploads_.reset();
}

TEST_F(RegistryTest, AStreamNameIsOpenOncePerJob) {
  ASSERT_FALSE(Begin(7, "s1").IsError());
  const std::shared_ptr<I2::BkpStreamHandler> first = Find(7, "s1");
  CZuError again = Begin(7, "s1");
  EXPECT_EQ(FXErrorUtil::GetErrNo(again), 22);
  EXPECT_TRUE(Says(again, "Stream Handler exists for stream [s1]")) << again.AsString();
  // Compares handler pointers: the refused second begin must leave the very same object
  // registered.
  EXPECT_EQ(Find(7, "s1"), first) << "the open stream was replaced";

  ASSERT_FALSE(Begin(8, "s1").IsError()) << "the same name in another job";
  EXPECT_NE(Find(8, "s1"), first);
  EXPECT_EQ(registry_->GetRegisteredJobs(), 2u);
  ASSERT_FALSE(End(7, "s1").IsError());
  ASSERT_FALSE(End(8, "s1").IsError());
}

TEST_F(RegistryTest, EndingWhatIsNotRegisteredChangesNothing) {
  CZuError noJob = End(99, "s1");
  EXPECT_EQ(FXErrorUtil::GetErrNo(noJob), 22);
  EXPECT_TRUE(Says(noJob, "Unable to find handler for JobId 99")) << noJob.AsString();

  ASSERT_FALSE(Begin(7, "s1").IsError());
  CZuError noStream = End(7, "s9");
  // The job is known here and only the stream is not, so the message differs from the one above
  // and the job keeps its open stream.
  EXPECT_TRUE(Says(noStream, "Unable to find StreamHandler for Stream [s9]")) << noStream.AsString();
  EXPECT_EQ(registry_->GetRegisteredJobs(), 1u);
  EXPECT_NE(Find(7, "s1"), nullptr);
  ASSERT_FALSE(End(7, "s1").IsError());
}

TEST_F(RegistryTest, AStreamWhoseSetUpFailedStaysUntilItsEnd) {
  EXPECT_TRUE(Begin(7, "a..b/c").IsError()) << "the logging client refuses the name";
  // The failed begin has already registered the handler, and with it the job. A caller must
  // therefore still end the stream, or the job would stay registered.
  EXPECT_NE(Find(7, "a..b/c"), nullptr);
  EXPECT_EQ(registry_->GetRegisteredJobs(), 1u);
  (void)End(7, "a..b/c");
  EXPECT_EQ(registry_->GetRegisteredJobs(), 0u);
}

TEST_F(RegistryTest, AHandlerFoundBeforeTheEndStaysUsableAndRefusesCommits) {
  ASSERT_FALSE(Begin(7, "s1").IsError());
  std::shared_ptr<I2::BkpStreamHandler> held = Find(7, "s1");
  ASSERT_FALSE(End(7, "s1").IsError());
  EXPECT_EQ(registry_->GetRegisteredJobs(), 0u);
  // Ending the stream removes it from the registry, but held still owns the handler. The late
  // commit gets an error and does not touch a destroyed object.
  CZuError commit = held->CommitLogs();
  EXPECT_TRUE(Says(commit, "has ended")) << commit.AsString();
}

// The shift leaves the top bit clear, so the key also fits a signed 64-bit integer: a CRC of
// 0x8000000000000003 would give 0x4000000000000001. Streams of the same name in different jobs
// share one key.
TEST(StreamKeyTest, IsTheStreamNamesCrc64ShiftedWhateverTheJob) {
  for (const char* name : {"", "s1", "stream-A"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(I2::GetBkpStreamHandle(1, name), CZuCRC64::Of(name) >> 1);
    EXPECT_EQ(I2::GetBkpStreamHandle(1, name), I2::GetBkpStreamHandle(2, name));
  }
  EXPECT_EQ(I2::GetBkpStreamHandle(5, ""), 0u);
}

}  // namespace
}  // namespace streamtest
