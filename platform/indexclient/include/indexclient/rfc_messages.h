// The fields of the remote-file-cache messages: the backup order
// (Indexing::RFCBackupReq, also as the parts of a batch order
// Indexing::RFCBatchBackupReq and its answers Indexing::RFCBatchBackupResp), the initialisation parameters
// (Indexing::RFCInitParams with its App::RFCPrevArchFileInfo child), the
// stream reservation (Indexing::StreamReservation) and the exchange's own
// open request and answer. One form of each field for the system, the
// client and the simulated server. Pure functions on messages the caller
// holds; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/message_classes.h"

namespace RfcFields {

// Indexing::RFCBackupReq.
int64_t CacheJobId(const Indexing::RFCBackupReq& order);  // 3
void SetCacheJobId(Indexing::RFCBackupReq& order, int64_t jobId);
bool HasVmFlag(const Indexing::RFCBackupReq& order);  // 8 set
bool VmFlag(const Indexing::RFCBackupReq& order);
void SetVmFlag(Indexing::RFCBackupReq& order, bool value);
int64_t OrderJobId(const Indexing::RFCBackupReq& order);  // 9
void SetOrderJobId(Indexing::RFCBackupReq& order, int64_t jobId);
int64_t BackupKind(const Indexing::RFCBackupReq& order);  // 10
void SetBackupKind(Indexing::RFCBackupReq& order, int64_t kind);
// 15: a copy of the reservation; null when the order has none.
const WQMessageBase* Reservation(Indexing::RFCBackupReq& order);
void SetReservation(Indexing::RFCBackupReq& order, const WQMessageBase& reservation);
int64_t AppType(const Indexing::RFCBackupReq& order);  // 16
void SetAppType(Indexing::RFCBackupReq& order, int64_t appType);

// Indexing::RFCBackupReq as a part of a batch order: the batch-wide part
// and one per virtual machine (fields 2, 4, 5, 6, 11, 12, 13).
struct BatchPartFields {
  int64_t installationId = 0;  // 2
  int64_t jobId = 0;           // 3
  std::string database;        // 4: the cache's database folder
  std::string databaseGroup;   // 5
  std::string commandLine;     // 6
  bool batchWide = false;      // the batch-wide part (8 written as 0)
  int64_t kind = 0;            // 10
  std::string jobToken;        // 11
  int64_t backupType = 0;      // 12
  int64_t appId = 0;           // 13
};
// Writes 2, 3 and 10, then for the batch-wide part 8 (as 0), 11, 12 and
// 13, for a machine's entry 4, 5 and 6, each as given (0 and empty ones
// too).
void FillBatchPart(Indexing::RFCBackupReq& part, const BatchPartFields& fields);
BatchPartFields ReadBatchPart(const Indexing::RFCBackupReq& part);

// Indexing::RFCBatchBackupReq.
void SetBatchWidePart(Indexing::RFCBatchBackupReq& request, const Indexing::RFCBackupReq& part);
Indexing::RFCBackupReq BatchWidePart(Indexing::RFCBatchBackupReq& request);
void AddBatchEntry(Indexing::RFCBatchBackupReq& request, const Indexing::RFCBackupReq& entry);
std::vector<Indexing::RFCBackupReq> BatchEntries(Indexing::RFCBatchBackupReq& request);

// Indexing::RFCBatchBackupResp: a virtual machine's database group and 0
// or its failure's code.
void FillBatchAnswer(Indexing::RFCBatchBackupResp& answer, const std::string& databaseGroup,
                     int64_t code);
std::string BatchAnswerGroup(const Indexing::RFCBatchBackupResp& answer);
int64_t BatchAnswerCode(const Indexing::RFCBatchBackupResp& answer);

// Indexing::StreamReservation (field 5: the resource consumer id).
bool HasConsumerId(const WQMessageBase& reservation);  // 5 set
int64_t ConsumerId(const WQMessageBase& reservation);

// Indexing::RFCInitParams.
bool CopyFromPrevious(const Indexing::RFCInitParams& params);  // 1 set and non-zero
void SetCopyFromPrevious(Indexing::RFCInitParams& params);
// 2's field 1: the previous remote-file-cache archive file (0: none).
uint64_t PreviousAfile(Indexing::RFCInitParams& params);
void SetPreviousAfile(Indexing::RFCInitParams& params, uint64_t afileId);

// Indexing::RFCOpenCacheReq.
struct OpenRequest {
  uint32_t installationId = 0;
  std::string database;
  uint64_t jobId = 0;
  int serverType = 0;
  int openMode = 0;
};
void FillOpenRequest(Indexing::RFCOpenCacheReq& request, const OpenRequest& fields,
                     const Indexing::RFCInitParams& params);
OpenRequest ReadOpenRequest(const Indexing::RFCOpenCacheReq& request);
// The request's parameters (empty ones when it carries none).
Indexing::RFCInitParams OpenParams(Indexing::RFCOpenCacheReq& request);

// Indexing::RFCOpenCacheResp.
void FillOpenAnswer(Indexing::RFCOpenCacheResp& answer, int64_t code, const std::string& text,
                    const Indexing::RFCInitParams& params);
int64_t OpenAnswerCode(const Indexing::RFCOpenCacheResp& answer);
std::string OpenAnswerText(const Indexing::RFCOpenCacheResp& answer);
Indexing::RFCInitParams OpenAnswerParams(Indexing::RFCOpenCacheResp& answer);

// Indexing::RFCPerformBackupReq.
void FillBackupRequest(Indexing::RFCPerformBackupReq& request, const std::string& commandLine,
                       const Indexing::RFCBackupReq& order);
std::string BackupCommandLine(const Indexing::RFCPerformBackupReq& request);
Indexing::RFCBackupReq BackupOrder(Indexing::RFCPerformBackupReq& request);

}  // namespace RfcFields
