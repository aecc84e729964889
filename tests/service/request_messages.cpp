/*
 * Builds request messages field by field through the generic setters, and reads replies back
 * through the matching getters to judge whether they refuse. Optional fields are left unset rather
 * than given a default, so a test controls what is absent as well as what is present. IsRefusal
 * picks the check by the reply's tag, and the forms that carry an error text hand it to
 * TextRefuses, which looks at the wording.
 */
#include "request_messages.h"

#include "foundation/crc.h"
#include "messages/catalogue.h"

namespace svctest {

namespace {

constexpr uint32_t kReplyErrorTextHash = 0xc4d208;
// error 22 as a stored result code (negative), sent as its 32-bit value.
constexpr uint32_t kRefusedCode = static_cast<uint32_t>(-22);

::testing::AssertionResult TextRefuses(const std::string& text) {
  // Every request kind is built: the refusal says so without promising more.
  const bool refuses = text.find("requests are not supported") != std::string::npos &&
                       text.find("supported yet") == std::string::npos;
  // The conditions hold together: a text with the refusal wording and 22 still fails if it also
  // says "supported yet".
  if (refuses && text.find("22") != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error text [" << text << "]";
}

}  // namespace

// The shift clears the top bit, so the key also fits a signed 64-bit integer: a CRC of
// 0x8000000000000003 gives 0x4000000000000001.
uint64_t KeyOf(const std::string& name) { return CZuCRC64::Of(name) >> 1; }

std::unique_ptr<WQMessageBase> StreamRequest(uint32_t tag, int64_t jobId, const std::string& stream) {
  const WQClassInfo* cls = WQCatalogue::FindByTag(tag);
  std::unique_ptr<WQMessageBase> request(cls->make());
  // These two kinds carry job and stream as fields of their own; other tags get them inside a
  // StreamInfo object, built below. The job has the numbers 1, 1 both ways, but the stream has 2,
  // 2 here and 8, 14 there.
  if (tag == Indexing::HandleLogItemsReq::kTag || tag == Indexing::CommitItemsReq::kTag) {
    request->setint64(1, 1, jobId, tag, 0x9a9b8);
    request->setstring(2, 2, stream, tag, 0xbf78bb);
    return request;
  }
  Indexing::StreamInfo info;
  info.setint64(1, 1, jobId, Indexing::StreamInfo::kTag, 0x9a9b8);
  info.setstring(8, 14, stream, Indexing::StreamInfo::kTag, 0xbf78bb);
  request->setObjectAccessor(info, 1, 1, tag, 0xc4684e);
  return request;
}

std::unique_ptr<WQMessageBase> ArchiveRequest(int64_t jobId, bool silent, int64_t catalogJob) {
  constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
  auto request = std::make_unique<JobManager::ArchiveIndexParam>();
  request->setint64(2, 2, jobId, kTag, 0x9a9b8);
  if (silent) request->setint64(20, 32, 1, kTag, 0x5ce1a0);
  // 0 means no catalog job and leaves the field unset; a negative value is not 0 and would be set.
  if (catalogJob != 0) request->setint64(35, 59, catalogJob, kTag, 0xec511);
  return request;
}

std::unique_ptr<WQMessageBase> FetchAndPush(const std::string& database, const std::string& group,
                                            int64_t keying) {
  constexpr uint32_t kTag = Indexing::FetchLogsAndPushReq::kTag;
  auto request = std::make_unique<Indexing::FetchLogsAndPushReq>();
  request->setstring(1, 1, database, kTag, 0x2e8c29);
  request->setstring(5, 11, group, kTag, 0x4818a1);
  // Only -1 leaves the field unset; 0 is set like any other value.
  if (keying != -1) request->setint64(16, 31, keying, kTag, 0x8b9176);
  return request;
}

std::unique_ptr<WQMessageBase> SendLogs(const std::string& database, const std::string& group) {
  constexpr uint32_t kTag = Indexing::SendIdxLogsReq::kTag;
  auto request = std::make_unique<Indexing::SendIdxLogsReq>();
  request->setstring(1, 1, database, kTag, 0x2e8c29);
  request->setstring(5, 11, group, kTag, 0x4818a1);
  return request;
}

std::unique_ptr<WQMessageBase> Collect(bool legacy, int64_t type) {
  // The type has number 14 in the legacy class and 17 in the database class, so each is built on
  // its own.
  if (legacy) {
    auto request = std::make_unique<Indexing::CollectIdxLegacyReq>();
    request->setint64(14, 14, type, Indexing::CollectIdxLegacyReq::kTag, 0x368f3a);
    return request;
  }
  auto request = std::make_unique<Indexing::CollectIdxDatabaseReq>();
  request->setint64(17, 17, type, Indexing::CollectIdxDatabaseReq::kTag, 0x368f3a);
  return request;
}

std::unique_ptr<WQMessageBase> Browse(int64_t operation) {
  auto request = std::make_unique<databrowse::BrowseRequest>();
  request->setint64(1, 1, operation, databrowse::BrowseRequest::kTag, 0xbc38bb);
  return request;
}

::testing::AssertionResult IsRefusal(const WQMessageBase& reply) {
  const uint32_t tag = reply.getTagID();
  switch (tag) {
    // These replies have the error text under number 1, the files reply below under 2.
    case Indexing::CommitItemsAck::kTag:
    case Indexing::FetchValidStreamsResp::kTag:
    case Indexing::TransferFileResp::kTag:
      return TextRefuses(reply.getstring(1, 1, tag, kReplyErrorTextHash));
    case Indexing::FetchFilesforStreamsResp::kTag:
      return TextRefuses(reply.getstring(2, 2, tag, kReplyErrorTextHash));
    // The code is cut to 32 bits before it is compared, so -22 and 4294967274 both match.
    case Common::Ack::kTag:
      if (static_cast<uint32_t>(reply.getint64(1, tag, 0x9cb015)) != kRefusedCode)
        return ::testing::AssertionFailure() << "ack code " << reply.getint64(1, tag, 0x9cb015);
      // The code is the answer; a text, when the reply carries one, says why.
      if (reply.getstring(2, 2, tag, 0x9044d4).empty()) return ::testing::AssertionSuccess();
      return TextRefuses(reply.getstring(2, 2, tag, 0x9044d4));
    case databrowse::BrowseResponse::kTag: {
      // Status 3 alone is not enough: the reply must also hold exactly one error entry, with code
      // 22 and the refusal text.
      if (reply.getint64(1, tag, 0xaaf72a) != 3)
        return ::testing::AssertionFailure() << "browse status " << reply.getint64(1, tag, 0xaaf72a);
      // The list is read from a local copy, as reply is const; the copy has to stay in scope while
      // errors is used.
      WQMessageBase copy = reply;
      const std::vector<WQMessageBase>& errors = copy.getlistobject(4, 7, tag, 0x75014c, true);
      if (errors.size() != 1 || errors[0].getint64(1, databrowse::BrowseError::kTag, 0x9cb015) != 22)
        return ::testing::AssertionFailure() << "browse errors " << reply.AsString();
      return TextRefuses(errors[0].getstring(2, 2, databrowse::BrowseError::kTag, 0xb7ecdf));
    }
    case Indexing::IdxLogsStatus::kTag:
      if (reply.getint64(10, tag, 0xcdcff2) == 1) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "logs status " << reply.AsString();
    // A reply of another class fails the check, so a new refusal form needs a case here.
    default:
      return ::testing::AssertionFailure() << "no refusal form for " << reply.getTagName();
  }
}

}  // namespace svctest
