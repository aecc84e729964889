// The fields of the central server's answer to "which storage server
// recorded the remote file cache of which job": App::GetRFCRecordedDMReq
// (the job ids) and App::GetRFCRecordedDMResp (one App::RFCDMConnectionInfo
// per storage server: its host object and the job ids it recorded). One
// form for the stored procedure and the log manager. Pure functions on
// messages the caller holds; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/message_classes.h"

namespace RfcRecordedDm {

// One storage server: the texts and numbers of its host object (30/2910)
// and the jobs it recorded.
struct Server {
  std::string clientName;  // host object text 1
  std::string hostName;    // host object text 2
  int64_t first = 0;       // host object field 3
  int64_t second = 0;      // host object field 4
  std::vector<int64_t> jobIds;
};

void FillRequest(App::GetRFCRecordedDMReq& request, const std::vector<uint64_t>& jobIds);
std::vector<uint64_t> RequestJobIds(App::GetRFCRecordedDMReq& request);

void FillResponse(App::GetRFCRecordedDMResp& response, const std::vector<Server>& servers);
// The response's entries, in order.
std::vector<App::RFCDMConnectionInfo> ResponseEntries(App::GetRFCRecordedDMResp& response);
Server ReadEntry(App::RFCDMConnectionInfo& entry);

}  // namespace RfcRecordedDm
