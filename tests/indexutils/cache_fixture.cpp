/*
 * Starts the index directory manager for the site's own client before a test, and turns plain
 * names into a stream description. MakeStream writes names unchecked, so empty or malformed ones
 * reach the code under test.
 */
#include "cache_fixture.h"

namespace indexutils_test {

void CacheFixture::SetUp() {
  SiteFixture::SetUp();
  CZuError err = Dirs().Initialize(ClientName(), 1);
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

Indexing::StreamInfo CacheFixture::MakeStream(const StreamNames& names) {
  constexpr uint32_t kTag = Indexing::StreamInfo::kTag;
  Indexing::StreamInfo info;
  info.setint64(1, 1, static_cast<int64_t>(names.jobId), kTag, 0x9a9b8);
  info.setint64(3, 3, names.flags, kTag, 0xb8521);
  info.setstring(6, 9, names.backupSet, kTag, 0xe8cdc9);
  info.setstring(8, 14, names.stream, kTag, 0xbf78bb);
  info.setint64(10, 19, names.hubgroupId, kTag, 0xabf829);
  info.setstring(11, 20, names.client, kTag, 0xb304f6);
  // An identifier alone also creates the nested message, so an empty db beside secondId "a"
  // differs from having no database identity.
  if (!names.db.empty() || !names.secondId.empty() || !names.thirdId.empty()) {
    constexpr uint32_t kDbTag = IdxMetadata::IdxDbInfo::kTag;
    WQMessageBase* db = info.getObjectAccessor(true, true, 7, 13, kTag, 0x2c764c, 101, 0);
    db->setstring(1, 1, names.db, kDbTag, 0x74597c);
    db->setstring(2, 5, names.secondId, kDbTag, 0xb81ac0);
    db->setstring(3, 9, names.thirdId, kDbTag, 0xa582d8);
  }
  return info;
}

}  // namespace indexutils_test
