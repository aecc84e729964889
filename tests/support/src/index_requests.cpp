/*
 * Builds the requests that tests send about index caches, databases and logs. Each function fills
 * a message class field by field and hands it to Serialised for XML; only SendLogsMessage returns
 * the message object itself. The last number of each set call stands where Command in
 * action_log_file.cpp passes WQFieldNameHash, so it belongs to its field and must not be changed
 * apart from it.
 */
#include "testsupport/index_requests.h"

#include <gtest/gtest.h>

#include "messages/message_classes.h"

namespace testsupport {

namespace {

std::string Serialised(const WQMessageBase& message) {
  std::string xml;
  // A message that fails to serialise adds a test failure, yet the caller still gets whatever text
  // there is.
  EXPECT_EQ(message.serialize(xml, false), 0);
  return xml;
}

}  // namespace

std::string CleanupRequestXml(int64_t flags, const std::string& forcedSet) {
  Indexing::IndexCacheCleanupReq request;
  request.setint64(1, 1, flags, Indexing::IndexCacheCleanupReq::kTag, 0x86869e);
  // Without a forced set the request has no target at all, rather than a target with empty names.
  if (!forcedSet.empty()) {
    Indexing::IndexCacheCleanupTarget target;
    const uint32_t tag = Indexing::IndexCacheCleanupTarget::kTag;
    // The set goes into two fields of the target, under the hashes that DatabaseCollectionXml uses
    // for group and for name.
    target.setstring(1, 1, forcedSet, tag, 0xe8cdc9);
    target.setint64(2, 5, 1, tag, 0xd18aeb);
    target.setstring(3, 6, forcedSet, tag, 0x9f6a84);
    request.setObjectAccessor(target, 2, 2, Indexing::IndexCacheCleanupReq::kTag, 0x8cb78);
  }
  return Serialised(request);
}

std::string DatabaseCollectionXml(int type, const std::string& group, const std::string& name,
                                  int64_t lockFlag, const std::string& client,
                                  const std::string& destination) {
  constexpr uint32_t kTag = Indexing::CollectIdxDatabaseReq::kTag;
  Indexing::CollectIdxDatabaseReq request;
  request.setstring(1, 1, client, kTag, 0xb304f6);
  request.setstring(2, 5, name, kTag, 0x9f6a84);
  request.setstring(3, 9, group, kTag, 0xe8cdc9);
  request.setstring(4, 13, destination, kTag, 0xef6553);
  request.setint64(17, 17, type, kTag, 0x368f3a);
  // This field and the next are fixed at 0 and 7 for every request made here; a test that needs
  // other values needs new parameters.
  request.setint64(18, 18, 0, kTag, 0xad84fb);
  request.setint64(19, 19, 7, kTag, 0x9a9b8);
  request.setint64(20, 20, lockFlag, kTag, 0x962f09);
  return Serialised(request);
}

std::string LegacyCollectionXml(int type, const std::string& backupSet,
                                const std::string& client, const std::string& destination,
                                int64_t installation) {
  constexpr uint32_t kTag = Indexing::CollectIdxLegacyReq::kTag;
  Indexing::CollectIdxLegacyReq request;
  // installation is the last parameter but the first field, so take care when matching arguments
  // to fields.
  request.setint64(1, 1, installation, kTag, 0x10e449);
  request.setstring(2, 2, client, kTag, 0xb304f6);
  // The backup set travels under the hash that the database request uses for its group.
  request.setstring(3, 6, backupSet, kTag, 0xe8cdc9);
  request.setstring(4, 10, destination, kTag, 0xef6553);
  request.setint64(14, 14, type, kTag, 0x368f3a);
  return Serialised(request);
}

std::unique_ptr<WQMessageBase> SendLogsMessage(const SendLogsOrder& order) {
  constexpr uint32_t kTag = Indexing::SendIdxLogsReq::kTag;
  constexpr uint32_t kJobTag = Indexing::JobArchFileInfo::kTag;
  auto message = std::make_unique<Indexing::SendIdxLogsReq>();
  // request is another name for the object message owns, so all that is set below is in what gets
  // returned.
  Indexing::SendIdxLogsReq& request = *message;
  request.setstring(1, 1, order.db, kTag, 0x2e8c29);
  request.setstring(5, 11, order.group, kTag, 0x4818a1);
  request.setstring(8, 17, order.client, kTag, 0xb304f6);
  request.setstring(16, 31, order.destination, kTag, 0xa8b3d3);
  request.setint64(14, 29, order.trimmed, kTag, 0xbcc981);
  request.setint64(15, 30, order.fetch, kTag, 0x7bcd41);
  std::vector<WQMessageBase> jobs;
  for (const SendLogsJob& entry : order.jobs) {
    Indexing::JobArchFileInfo job;
    job.setint64(1, 1, entry.hubgroup, kJobTag, 0x10e449);
    job.setint64(2, 2, static_cast<int64_t>(entry.id), kJobTag, 0x9a9b8);
    job.setint64(3, 3, entry.afile, kJobTag, 0xa9ef78);
    job.setstring(7, 7, entry.afileName, kJobTag, 0xee39a8);
    // The order's client fills two fields of every job as well as the one in the request, so a job
    // cannot name another machine.
    job.setstring(9, 15, order.client, kJobTag, 0xc29b18);
    job.setstring(10, 19, order.client, kJobTag, 0x9b327b);
    // A secondAfile of 0 means there is none, and the field stays unset: such a job carries six
    // fields, any other seven.
    if (entry.secondAfile != 0) job.setint64(28, 45, entry.secondAfile, kJobTag, 0x15eb66);
    // The vector holds base objects, so only the WQMessageBase part of job is copied; a value kept
    // in the derived class would be lost here.
    jobs.push_back(job);
  }
  // Set even when the order has no jobs; the list is then empty.
  request.setlistobject(11, 26, &jobs, kTag, 0xd9f795);
  return message;
}

// Made from SendLogsMessage, so the text and the object form of an order cannot drift apart.
std::string SendLogsXml(const SendLogsOrder& order) { return Serialised(*SendLogsMessage(order)); }

}  // namespace testsupport
