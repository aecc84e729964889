// The bookkeeping of the upload queues: handles, lookups, completion,
// suspension and pending work. Queues here target machines nobody plays, and
// are suspended where a delivery attempt would get in the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upload_fixture.h"

namespace shippingtest {
namespace {

// Checks the handler's records of its queues through returned errors, counts and Peek snapshots,
// without needing a delivery to succeed. SetUp starts a new handler for each test, so handles
// begin at 1 again and the tests that expect handle 1 can rely on it. Tests that need files to
// stay listed build their queues with SuspendedQueue; the others use an empty queue or a handle
// that was never issued.
class UploadQueueTest : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    StartHandler();
  }

  // A suspended queue to a machine nobody plays, holding files.
  I2::UploadHandle_t SuspendedQueue(const std::string& stream, I2::UploadHandle_t group,
                                    const std::vector<std::string>& files) {
    I2::UploadHandle_t handle = RemoteQueue(stream, "nobody", false, group);
    // Suspend before the append: a file appended to a running queue would start a delivery that
    // fails, which adds a retry and moves the queue to the retry list.
    EXPECT_FALSE(Handler().SuspendUpload(handle).IsError());
    Append(handle, files);
    return handle;
  }

  static std::string Message(const CZuError& err) { return err.AsString(kErrorFormatShort); }
};

// New queues and GetSerlzHandle draw from one counter, so a group's handle never equals a queue's:
// 1 and 3 go to the queues, 2 and 4 to the direct calls.
TEST_F(UploadQueueTest, HandlesCountFromOneWhoeverIssuesThem) {
  EXPECT_EQ(RemoteQueue("s1", "nobody"), 1u);
  EXPECT_EQ(Handler().GetSerlzHandle(), 2u);
  EXPECT_EQ(RemoteQueue("s2", "nobody"), 3u);
  EXPECT_EQ(Handler().GetSerlzHandle(), 4u);
}

TEST_F(UploadQueueTest, UnknownHandleIsRefusedByEveryLookup) {
  const I2::UploadHandle_t unknown = 99;
  I2::UploadsHandler& handler = Handler();
  const std::vector<std::pair<const char*, CZuError>> calls = {
      {"UploadFile", handler.UploadFile(unknown, Indexing::LOG_FILE_TYPE_INDEX_LOG, "a")},
      {"MarkComplete", handler.MarkComplete(unknown)},
      {"SuspendUpload", handler.SuspendUpload(unknown)},
      {"ResumeUpload", handler.ResumeUpload(unknown)},
      {"ResumeUpload(list)", handler.ResumeUpload(std::vector<I2::UploadHandle_t>{unknown})},
      {"LockUploadQ", handler.LockUploadQ(unknown)},
      {"UnLockUploadQ", handler.UnLockUploadQ(unknown)},
  };
  for (const auto& call : calls) {
    EXPECT_EQ(FXErrorUtil::GetErrNo(call.second), 22) << call.first;
    EXPECT_NE(Message(call.second).find("Failed to find upload entry for handle 99"),
              std::string::npos)
        << call.first << ": " << Message(call.second);
  }
}

TEST_F(UploadQueueTest, CompletingAnEmptyQueueRemovesItAtOnce) {
  const I2::UploadHandle_t handle = RemoteQueue("s1", "nobody", true);
  ASSERT_EQ(Handler().QueueCount(), 1u);
  // Even with completion messages asked for, MarkComplete drops an empty queue within the call, so
  // the count is checked without polling.
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  EXPECT_EQ(Handler().QueueCount(), 0u);
  CZuError late = Handler().UploadFile(handle, Indexing::LOG_FILE_TYPE_INDEX_LOG, "a");
  EXPECT_NE(Message(late).find("Failed to find upload entry"), std::string::npos);
}

TEST_F(UploadQueueTest, CompletingAQueueWithFilesKeepsIt) {
  const I2::UploadHandle_t handle = SuspendedQueue("s1", 0, {"a"});
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  EXPECT_TRUE(Peek(handle).exists);
  EXPECT_EQ(Peek(handle).files, 1u);
}

TEST_F(UploadQueueTest, ResumingAQueueThatIsNotSuspendedFails) {
  const I2::UploadHandle_t handle = RemoteQueue("s1", "nobody");
  CZuError err = Handler().ResumeUpload(handle);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  EXPECT_NE(Message(err).find("Trying to resume upload for handle 1 which is not suspended"),
            std::string::npos)
      << Message(err);
}

TEST_F(UploadQueueTest, ResumingAListStopsAtTheFirstUnknownHandle) {
  const I2::UploadHandle_t first = SuspendedQueue("s1", 0, {});
  const I2::UploadHandle_t third = SuspendedQueue("s3", 0, {});
  CZuError err = Handler().ResumeUpload(std::vector<I2::UploadHandle_t>{first, 99, third});
  EXPECT_NE(Message(err).find("Failed to find upload entry for handle 99"), std::string::npos);
  // The queue before the failure is resumed, the one after it is not.
  EXPECT_NE(Message(Handler().ResumeUpload(first)).find("not suspended"), std::string::npos);
  // Success shows that the third queue was still suspended, since resuming a running queue is an
  // error.
  EXPECT_FALSE(Handler().ResumeUpload(third).IsError());
}

TEST_F(UploadQueueTest, PendingWorkIsTheFirstQueueOfTheGroupWithFiles) {
  const I2::UploadHandle_t group = Handler().GetSerlzHandle();
  SuspendedQueue("empty", group, {});
  SuspendedQueue("s1", group, {"a", "b"});
  SuspendedQueue("s2", group, {"c", "d", "e"});
  const I2::UploadHandle_t own = SuspendedQueue("s3", 0, {"f"});

  // All queues here are suspended, so the count comes from their listed files: the empty queue is
  // passed over and s1 answers 2, although the group lists 2 + 3 = 5.
  EXPECT_EQ(Handler().GetPendingWork(group), 2u);  // not the sum over the group
  EXPECT_EQ(Handler().GetPendingWork(own), 1u);    // a queue of group 0 is its own group
  // A handle with neither queue nor group gives zero rather than an error.
  EXPECT_EQ(Handler().GetPendingWork(12345), 0u);
}

}  // namespace
}  // namespace shippingtest
