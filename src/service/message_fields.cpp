/*
 * Translates between typed C++ values and message fields, which are found by number, class tag and
 * field-name hash rather than through C++ members. Some readers are a single lookup, while others
 * first pick the field, or a nested object, from the message's own tag. BatchEntries and
 * SetBatchEntries work on the same list field 6, so its numbers and hash must stay alike in both.
 * Nothing is kept between calls: the state is in the message passed in.
 */
#include "service/message_fields.h"

#include "messages/catalogue.h"
#include "messages/message_classes.h"

namespace I2::fields {

namespace {

constexpr uint32_t kJobIdHash = 0x9a9b8;
constexpr uint32_t kStreamNameHash = 0xbf78bb;
constexpr uint32_t kStreamInfoHash = 0xc4684e;
constexpr uint32_t kDatabaseNameHash = 0x2e8c29;
constexpr uint32_t kCollectTypeHash = 0x368f3a;
constexpr uint32_t kList = JobManager::ArchiveIndexParamList::kTag;
constexpr uint32_t kListAnswer = JobManager::ArchiveIndexParamListResp::kTag;

}  // namespace

int64_t ArchiveJobId(const WQMessageBase& request) {
  return request.getint64(2, JobManager::ArchiveIndexParam::kTag, kJobIdHash);
}

bool IsSilentArchive(const WQMessageBase& request) {
  constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
  // The two calls take different numbers for the same field, 20 to test it and 32 to read it, so
  // they cannot be swapped. A negative value counts here: -1 gives true, while IsCatalogArchive
  // gives false for it.
  return request.isSet(20, kTag, 0x5ce1a0) && request.getint64(32, kTag, 0x5ce1a0) != 0;
}

bool IsCatalogArchive(const WQMessageBase& request) {
  constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
  return request.isSet(35, kTag, 0xec511) && request.getint64(59, kTag, 0xec511) > 0;
}

int32_t ArchiveKind(const WQMessageBase& request) {
  return static_cast<int32_t>(request.getint64(44, JobManager::ArchiveIndexParam::kTag, 0x770d67));
}

bool StreamOfRequest(WQMessageBase& request, uint64_t& jobId, std::string& streamName) {
  const uint32_t tag = request.getTagID();
  // These two classes carry the job id and stream name themselves; a request with any other tag
  // goes to the nested lookup below.
  if (tag == Indexing::HandleLogItemsReq::kTag || tag == Indexing::CommitItemsReq::kTag) {
    jobId = static_cast<uint64_t>(request.getint64(1, tag, kJobIdHash));
    streamName = request.getstring(2, 2, tag, kStreamNameHash);
    return true;
  }
  WQMessageBase* info = request.getObjectAccessor(true, false, 1, 1, tag, kStreamInfoHash,
                                                 Indexing::StreamInfo::kModule,
                                                 Indexing::StreamInfo::kNumber);
  // Both outputs are still untouched here, so a caller must not use them after false.
  if (info == nullptr) return false;
  // The nested object's fields go by StreamInfo's own tag and numbers (1, and 8 with 14), not by
  // those of the request.
  jobId = static_cast<uint64_t>(info->getint64(1, Indexing::StreamInfo::kTag, kJobIdHash));
  streamName = info->getstring(8, 14, Indexing::StreamInfo::kTag, kStreamNameHash);
  return true;
}

std::string ReconKeyName(const WQMessageBase& request) {
  const uint32_t tag = request.getTagID();
  if (tag == Indexing::FetchLogsAndPushReq::kTag && request.isSet(16, tag, 0x8b9176) &&
      static_cast<uint32_t>(request.getint64(31, tag, 0x8b9176)) != 0)
    return request.getstring(5, 11, tag, 0x4818a1);
  return request.getstring(1, 1, tag, kDatabaseNameHash);
}

int32_t CollectType(const WQMessageBase& request) {
  const uint32_t tag = request.getTagID();
  // The collect type sits at 14 in the legacy request and is read at 17 for every other tag.
  const uint32_t index = tag == Indexing::CollectIdxLegacyReq::kTag ? 14 : 17;
  // Keeps the low 32 bits and reads them as signed: 0x100000005 gives 5, and 0xFFFFFFFF gives -1.
  return static_cast<int32_t>(static_cast<uint32_t>(request.getint64(index, tag, kCollectTypeHash)));
}

std::string ConfigurationChangeText(const WQMessageBase& notice) {
  return notice.getstring(2, 5, Indexing::IdxConfigurationChanged::kTag, 0x78a7c4);
}

void SetAckCode(WQMessageBase& ack, uint32_t code) {
  // Widening from unsigned keeps the value positive: 0xFFFFFFFF is stored as 4294967295, not as
  // -1.
  ack.setint64(1, 1, static_cast<int64_t>(code), Common::Ack::kTag, 0x9cb015);
}

int64_t BatchJobId(const JobManager::ArchiveIndexParamList& l) { return l.getint64(1, kList, kJobIdHash); }
int64_t BatchInstallationId(const JobManager::ArchiveIndexParamList& l) {
  return l.getint64(2, kList, 0xabf829);
}
int64_t BatchAppId(const JobManager::ArchiveIndexParamList& l) { return l.getint64(3, kList, 0x8b7f1c); }
int64_t BatchBackupType(const JobManager::ArchiveIndexParamList& l) {
  return l.getint64(4, kList, WQFieldNameHash("batchBackupType"));
}
std::string BatchJobToken(const JobManager::ArchiveIndexParamList& l) {
  return l.getstring(5, 5, kList, 0x1efc3c);
}
std::vector<JobManager::ArchiveIndexParam> BatchEntries(JobManager::ArchiveIndexParamList& l) {
  std::vector<JobManager::ArchiveIndexParam> entries;
  for (const WQMessageBase& item :
       l.getlistobject(6, 6, kList, WQFieldNameHash("vmArchiveParams"), true)) {
    JobManager::ArchiveIndexParam entry;
    // The list holds plain WQMessageBase objects, so only the base part is assigned into the typed
    // entry.
    static_cast<WQMessageBase&>(entry) = item;
    entries.push_back(entry);
  }
  return entries;
}

void SetBatchEntries(JobManager::ArchiveIndexParamList& l,
                     const std::vector<JobManager::ArchiveIndexParam>& entries) {
  // Must stay a reference: clearing and filling a copy would leave the message's list as it was.
  std::vector<WQMessageBase>& list =
      l.getlistobject(6, 6, kList, WQFieldNameHash("vmArchiveParams"), true);
  // Without this the new entries would follow the old ones. Empty entries therefore leave an empty
  // list.
  list.clear();
  for (const JobManager::ArchiveIndexParam& entry : entries) list.push_back(entry);
}

void FillBatchAnswer(JobManager::ArchiveIndexParamListResp& a, const std::string& group,
                     const std::string& guid, int64_t status) {
  // The guid is field 2 and the group field 1, the reverse of the order of these lines.
  a.setstring(2, 2, guid, kListAnswer, 0x7de5e0);
  a.setstring(1, 1, group, kListAnswer, 0xe949e9);
  a.setint64(3, 3, status, kListAnswer, WQFieldNameHash("vmArchiveStatus"));
}

}  // namespace I2::fields
