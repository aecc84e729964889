// The request processors: the work items the dispatcher queues, one per
// received request. Each takes its ProcessReqParam (owned from then on; it
// is freed on every path, and with it the message) and returns null.
#pragma once

class WQMessageBase;

namespace I2 {

// Backup streams.
void* ProcessBeginStreamReq(void* arg);
void* ProcessHandleLogFileReq(void* arg);
void* ProcessHandleLogItemsReq(void* arg);
void* ProcessEndStreamReq(void* arg);
// A log-file request handled by the session callback that read it, as far as
// it needs no wait (BkpStreamHandler::HandleLogFileWithoutWait): true when
// it was handled (a failure is logged), false when nothing was done and the
// request goes to ProcessHandleLogFileReq. Does not take the request.
bool HandleLogFileOnCallback(WQMessageBase& request);
void* ProcessCommitItemsReq(void* arg);

// Archive requests.
void* ProcessSilentArchiving(void* arg);
void* ProcessSilentBatchArchivingReq(void* arg);

// File shipping between log managers.
void* ProcessFetchstreamsReq(void* arg);
void* ProcessFetchFilesReq(void* arg);
void* ProcessTransferFileReq(void* arg);
void* ProcessTransferStatusReq(void* arg);

// Log fetch and playback.
void* ProcessFetchLogsAndPushReq(void* arg);
void* ProcessSendIdxLogsReq(void* arg);
void* ProcessJobPlaybackDoneReq(void* arg);

// Index cache.
void* ProcessCleanupReq(void* arg);
void* ProcessDoJobCommitReq(void* arg);
void* CheckLogInCache(void* arg);
void* ClearIndexServerSession(void* arg);

// Collections.
void* ProcessCollectReportsReq(void* arg);
void* ProcessCollectMaintenanceReq(void* arg);
void* ProcessCollectDatabaseReq(void* arg);
void* ProcessCollectLiveLogsReq(void* arg);
void* ProcessCollectRFCReq(void* arg);

// Analytics and statistics.
void* ProcessAnomalyCheckReq(void* arg);
void* ProcessCalculateLoadMetricsReq(void* arg);
void* ProcessGetIdxDbStatistics(void* arg);

}  // namespace I2
