// The request frame every processor opens with: a processor given no record
// logs it and returns, whichever it is.
#include <gtest/gtest.h>

#include "service/request_processors.h"

namespace svctest {
namespace {

struct Processor {
  const char* name;
  // One void pointer in and one out, so that processors of different requests fit one table; a
  // function with another signature would not compile as a row.
  void* (*body)(void*);
};

TEST(RequestFrameTest, EveryProcessorGivenNoRecordReturnsWithoutTouchingIt) {
  // A processor missing from this list is not checked, so a new one needs a row here.
  const Processor processors[] = {
      {"begin stream", I2::ProcessBeginStreamReq},
      {"log file", I2::ProcessHandleLogFileReq},
      {"log items", I2::ProcessHandleLogItemsReq},
      {"end stream", I2::ProcessEndStreamReq},
      {"commit items", I2::ProcessCommitItemsReq},
      {"archive request", I2::ProcessSilentArchiving},
      {"batch archive", I2::ProcessSilentBatchArchivingReq},
      {"valid streams", I2::ProcessFetchstreamsReq},
      {"files for streams", I2::ProcessFetchFilesReq},
      {"transfer file", I2::ProcessTransferFileReq},
      {"transfer status", I2::ProcessTransferStatusReq},
      {"fetch and push", I2::ProcessFetchLogsAndPushReq},
      {"send logs", I2::ProcessSendIdxLogsReq},
      {"playback done", I2::ProcessJobPlaybackDoneReq},
      {"cleanup", I2::ProcessCleanupReq},
      {"job commit", I2::ProcessDoJobCommitReq},
      {"log in cache", I2::CheckLogInCache},
      {"clear session", I2::ClearIndexServerSession},
      {"collect reports", I2::ProcessCollectReportsReq},
      {"collect maintenance", I2::ProcessCollectMaintenanceReq},
      {"collect database", I2::ProcessCollectDatabaseReq},
      {"collect live logs", I2::ProcessCollectLiveLogsReq},
      {"collect rfc", I2::ProcessCollectRFCReq},
      {"anomaly check", I2::ProcessAnomalyCheckReq},
      {"load metrics", I2::ProcessCalculateLoadMetricsReq},
      {"db statistics", I2::ProcessGetIdxDbStatistics},
  };
  for (const Processor& processor : processors) {
    // The calls share the one expectation below, so this trace is what tells which processor
    // failed.
    SCOPED_TRACE(processor.name);
    // EXPECT lets the loop go on to the remaining processors after a wrong return value; a
    // processor that reads through the null record would most likely crash the test program
    // instead.
    EXPECT_EQ(processor.body(nullptr), nullptr);
  }
}

}  // namespace
}  // namespace svctest
