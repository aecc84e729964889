/*
 * Packs job ids into a request message and servers with their job ids into a response, and unpacks
 * both again. FillRequest pairs with RequestJobIds, and FillResponse with ResponseEntries followed
 * by ReadEntry on an entry. Both sides of a pair must pass the same field positions, tags and name
 * hashes, so a change to one side has to be made on the other.
 */
#include "appmgr/rfc_recorded_dm.h"

#include "messages/catalogue.h"

namespace RfcRecordedDm {

namespace {

constexpr uint32_t kReq = App::GetRFCRecordedDMReq::kTag;
constexpr uint32_t kResp = App::GetRFCRecordedDMResp::kTag;
constexpr uint32_t kEntry = App::RFCDMConnectionInfo::kTag;
constexpr uint32_t kHost = App::DMHostEntity::kTag;
// Used for field 1 of the request and field 2 of a response entry; the tag passed with it tells
// them apart.
constexpr uint32_t kJobIdsHash = WQFieldNameHash("rfcJobIds");
constexpr uint32_t kConnectionsHash = WQFieldNameHash("rfcDmConnections");
constexpr uint32_t kHostHash = WQFieldNameHash("rfcDmHost");
constexpr uint32_t kClientNameHash = 0xb304f6;
constexpr uint32_t kHostNameHash = 0x12d053;
constexpr uint32_t kFirstHash = 0xbfe72;
constexpr uint32_t kSecondHash = 0x28581d;

}  // namespace

void FillRequest(App::GetRFCRecordedDMReq& request, const std::vector<uint64_t>& jobIds) {
  // The message list holds signed numbers. An id of 2^63 or more turns negative here, and the
  // reverse conversion in RequestJobIds restores it.
  const std::vector<long long> ids(jobIds.begin(), jobIds.end());
  request.setlistlonglong(1, 1, &ids, kReq, kJobIdsHash);
}

std::vector<uint64_t> RequestJobIds(App::GetRFCRecordedDMReq& request) {
  const std::vector<long long>& ids = request.getlistlonglong(1, 1, kReq, kJobIdsHash, true);
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

void FillResponse(App::GetRFCRecordedDMResp& response, const std::vector<Server>& servers) {
  std::vector<WQMessageBase> entries;
  for (const Server& s : servers) {
    App::DMHostEntity host;
    host.setstring(1, 1, s.clientName, kHost, kClientNameHash);
    host.setstring(2, 2, s.hostName, kHost, kHostNameHash);
    host.setint64(3, 3, s.first, kHost, kFirstHash);
    host.setint64(4, 4, s.second, kHost, kSecondHash);
    App::RFCDMConnectionInfo entry;
    entry.setObjectAccessor(host, 1, 1, kEntry, kHostHash);
    const std::vector<long long> ids(s.jobIds.begin(), s.jobIds.end());
    entry.setlistlonglong(2, 2, &ids, kEntry, kJobIdsHash);
    // Only the WQMessageBase part of the entry goes into the list.
    entries.push_back(entry);
  }
  response.setlistobject(1, 1, &entries, kResp, kConnectionsHash);
}

std::vector<App::RFCDMConnectionInfo> ResponseEntries(App::GetRFCRecordedDMResp& response) {
  std::vector<App::RFCDMConnectionInfo> entries;
  for (const WQMessageBase& item : response.getlistobject(1, 1, kResp, kConnectionsHash, true)) {
    App::RFCDMConnectionInfo entry;
    // List items are plain base objects, so the base part of a fresh typed entry is overwritten.
    // This relies on the message's content living in the base.
    static_cast<WQMessageBase&>(entry) = item;
    entries.push_back(entry);
  }
  return entries;
}

Server ReadEntry(App::RFCDMConnectionInfo& entry) {
  Server s;
  WQMessageBase* host = entry.getObjectAccessor(true, false, 1, 1, kEntry, kHostHash,
                                                App::DMHostEntity::kModule,
                                                App::DMHostEntity::kNumber);
  // An entry without a host still gives its job ids; the names and numbers keep the defaults of
  // Server.
  if (host != nullptr) {
    s.clientName = host->getstring(1, 1, kHost, kClientNameHash);
    s.hostName = host->getstring(2, 2, kHost, kHostNameHash);
    s.first = host->getint64(3, kHost, kFirstHash);
    s.second = host->getint64(4, kHost, kSecondHash);
  }
  const std::vector<long long>& ids = entry.getlistlonglong(2, 2, kEntry, kJobIdsHash, true);
  s.jobIds.assign(ids.begin(), ids.end());
  return s;
}

}  // namespace RfcRecordedDm
