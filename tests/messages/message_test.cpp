// Field access of WQMessageBase: lists, nested objects, deep copies, the
// set/unset rules, refused accesses and uncatalogued classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_fill.h"
#include "messages/message_classes.h"

namespace {

// Exercises the accessors of WQMessageBase directly, without files. A field is addressed by
// ordinal, schema index, owner tag and hash, and the small helpers below hold such addresses for
// three fields used repeatedly. The tests look at what is shared and what is not: one message
// hands out the same list or child each time, while a copy gets its own. They also settle when a
// field counts as set and which accesses have no effect. The last test uses a class the catalogue
// lacks, where the first write decides a field's kind.
constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbInfoTag = IdxMetadata::IdxDbInfo::kTag;

// Helper verbs on the StreamInfo fields these tests use.
IdxMetadata::IdxDbInfo* DbInfo(WQMessageBase& stream, bool create) {
  // Of the numbers, 7 and 13 are the ordinal and schema index, and 101 and 0 the module and number
  // of the child's class. With create false the result is null while there is no child.
  return static_cast<IdxMetadata::IdxDbInfo*>(
      stream.getObjectAccessor(true, create, 7, 13, kStreamTag, 0x2c764c, 101, 0));
}
std::string DbName(WQMessageBase& stream) {
  WQMessageBase* db = DbInfo(stream, false);
  return db ? db->getstring(1, 1, kDbInfoTag, 0x74597c) : "<none>";
}
std::vector<unsigned int>& ArchFileIds(WQMessageBase& commit, bool start) {
  return commit.getlistuint(2, 2, Indexing::JobCommit::kTag, 0x215dd2, start);
}

TEST(MessageTest, ListGettersHandOutOneListPerField) {
  Indexing::JobCommit commit;
  std::vector<unsigned int>& first = ArchFileIds(commit, true);
  // The reference is kept while other fields are added, so a list must stay where it is when the
  // message's field table grows.
  first.push_back(7);
  commit.setint64(3, 3, 1, commit.getTagID(), 0x158a4f);  // another field joins the table
  std::vector<WQMessageBase>& counts =
      commit.getlistobject(1, 1, commit.getTagID(), 0x236ce4, true);
  counts.emplace_back(48, 121);

  // Compares addresses, not content: a later call has to give the very same list.
  EXPECT_EQ(&ArchFileIds(commit, false), &first);
  EXPECT_EQ(&commit.getlistobject(1, 1, commit.getTagID(), 0x236ce4, false), &counts);
  size_t seen = 0;
  // Passes true on the first call and false afterwards. Had either call emptied or replaced the
  // list, the count would not be 1.
  for (size_t i = 0; i < ArchFileIds(commit, i == 0).size(); ++i) ++seen;
  EXPECT_EQ(seen, 1u);
  EXPECT_TRUE(commit.isSet(2, commit.getTagID(), 0x215dd2));
  EXPECT_TRUE(commit.isSet(1, commit.getTagID(), 0x236ce4));
}

TEST(MessageTest, CopiesAreDeep) {
  Indexing::StreamInfo source;
  FillAll(source, 3);
  const Indexing::StreamInfo snapshot(source);

  Indexing::StreamInfo byCopy(source);
  Indexing::StreamInfo byAssign;
  byAssign = source;
  Indexing::StreamInfo fromRvalue;
  // The temporary is destroyed at the end of this statement, so anything still shared with it
  // would be left dangling.
  fromRvalue = Indexing::StreamInfo(source);
  Indexing::StreamInfo moved(source);
  Indexing::StreamInfo byMove(std::move(moved));
  EXPECT_TRUE(SameFields(source, moved));  // a move is a copy
  for (Indexing::StreamInfo* copy : {&byCopy, &byAssign, &fromRvalue, &byMove}) {
    ASSERT_TRUE(SameFields(source, *copy));
    // Each copy must have a child object of its own; the change made next would otherwise reach
    // the source.
    ASSERT_NE(DbInfo(*copy, false), DbInfo(source, false));
    DbInfo(*copy, false)->setstring(1, 1, "changed", kDbInfoTag, 0x74597c);
    copy->setint64(1, 1, 99, kStreamTag, 0x9a9b8);
    EXPECT_EQ(DbName(*copy), "changed");
  }
  // Four copies have been changed by now, in a field of their own and in the child, and the source
  // still equals the snapshot taken first.
  EXPECT_TRUE(SameFields(snapshot, source));

  Indexing::JobCommit commit;
  FillAll(commit, 1);
  Indexing::JobCommit commitCopy(commit);
  // The item to change exists because FillAll puts two into each list of objects.
  commitCopy.getlistobject(1, 1, commit.getTagID(), 0x236ce4, true)[0].setstring(
      1, 1, "other", Indexing::StreamFilesCount::kTag, 0xbf78bb);
  ArchFileIds(commitCopy, true).clear();
  EXPECT_FALSE(SameFields(commit, commitCopy));
  Indexing::JobCommit again;
  FillAll(again, 1);
  // A fresh fill with the same seed gives the same values, so it stands for what commit held
  // before its copy was changed.
  EXPECT_TRUE(SameFields(again, commit));
}

TEST(MessageTest, WhatCountsAsSet) {
  Indexing::StreamInfo s;
  EXPECT_FALSE(s.isSet(1, kStreamTag, 0x9a9b8));
  EXPECT_EQ(s.getint64(1, kStreamTag, 0x9a9b8), 0);
  // The getter gives 0 before and after this line; only isSet tells an unset field from one set to
  // 0.
  s.setint64(1, 1, 0, kStreamTag, 0x9a9b8);
  EXPECT_TRUE(s.isSet(1, kStreamTag, 0x9a9b8));

  EXPECT_EQ(DbInfo(s, false), nullptr);  // a reader does not make the child
  EXPECT_FALSE(s.isSet(7, kStreamTag, 0x2c764c));
  ASSERT_NE(DbInfo(s, true), nullptr);
  EXPECT_TRUE(s.isSet(7, kStreamTag, 0x2c764c));
  // Asking to create a child that exists returns the existing one.
  EXPECT_EQ(DbInfo(s, true), DbInfo(s, false));

  // Handing out the reference does not set the field. It counts as set once text is put in,
  // whereas setstring below sets a field even with an empty string.
  std::string& name = s.getpstringobjectByRef(8, 14, kStreamTag, 0xbf78bb);
  EXPECT_FALSE(s.isSet(8, kStreamTag, 0xbf78bb));
  name = "stream";
  EXPECT_TRUE(s.isSet(8, kStreamTag, 0xbf78bb));
  EXPECT_EQ(s.getstringByRef(8, 14, kStreamTag, 0xbf78bb), "stream");
  s.setstring(5, 5, "", kStreamTag, 0xa7102a);
  EXPECT_TRUE(s.isSet(5, kStreamTag, 0xa7102a));

  Indexing::JobCommit commit;
  std::vector<unsigned int> none;
  // An empty list stored through the setter counts as set too.
  commit.setlistuint(2, 2, &none, commit.getTagID(), 0x215dd2);
  EXPECT_TRUE(commit.isSet(2, commit.getTagID(), 0x215dd2));

  s.reset();
  EXPECT_FALSE(s.isSet(1, kStreamTag, 0x9a9b8));
  EXPECT_FALSE(s.isSet(7, kStreamTag, 0x2c764c));
}

// Every broken address is refused: the getter gives nothing, the setter
// changes nothing, the message stays as it was.
TEST(MessageTest, AccessesThatBreakTheSchemaAreRefused) {
  Common::Ack ack;
  ack.setint64(1, 1, 5, ack.getTagID(), 0x9cb015);
  std::string before;
  // The text taken here is compared at the end, so a change anywhere in the message would show,
  // not just in the field read back.
  ASSERT_EQ(ack.serialize(before, false), 0);

  // Each case breaks one part of the address and keeps the other three right.
  struct Case {
    const char* what;
    uint32_t ordinal, index, tag, hash;
  };
  const Case cases[] = {
      {"owner tag of another class", 1, 1, kStreamTag, 0x9cb015},
      {"hash the class lacks", 1, 1, Common::Ack::kTag, 0x9a9b8},
      {"wrong ordinal", 2, 1, Common::Ack::kTag, 0x9cb015},
      {"wrong schema index", 1, 2, Common::Ack::kTag, 0x9cb015},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ack.setint64(c.ordinal, c.index, 77, c.tag, c.hash);
    EXPECT_EQ(ack.getint64(1, Common::Ack::kTag, 0x9cb015), 5);
  }
  // This getter takes no schema index, so just the three remaining parts can be wrong; each gives
  // 0 and not the stored 5.
  EXPECT_EQ(ack.getint64(1, kStreamTag, 0x9cb015), 0);
  EXPECT_EQ(ack.getint64(2, Common::Ack::kTag, 0x9cb015), 0);
  EXPECT_EQ(ack.getint64(1, Common::Ack::kTag, 0x9a9b8), 0);
  // Right address, wrong kind: the error code is an integer.
  ack.setstring(1, 1, "text", Common::Ack::kTag, 0x9cb015);
  EXPECT_EQ(ack.getstring(1, 1, Common::Ack::kTag, 0x9cb015), "");
  // A refused list getter still has to return a reference. What is pushed into it does not reach
  // the message, and the next call gives an empty list again.
  ack.getliststring(1, 1, Common::Ack::kTag, 0x9cb015, true).push_back("lost");
  EXPECT_TRUE(ack.getliststring(1, 1, Common::Ack::kTag, 0x9cb015, true).empty());

  Indexing::StreamInfo s;
  // 48 and 214 name StreamInfo, which is not the class this field declares, so null comes back
  // although creation is asked for.
  EXPECT_EQ(s.getObjectAccessor(true, true, 7, 13, kStreamTag, 0x2c764c, 48, 214), nullptr);
  s.setObjectAccessor(Common::Ack(), 7, 13, kStreamTag, 0x2c764c);
  EXPECT_FALSE(s.isSet(7, kStreamTag, 0x2c764c));
  // One item of the wrong class is enough to have the whole list refused.
  std::vector<WQMessageBase> wrongItems = {Common::Ack()};
  Indexing::JobCommit commit;
  commit.setlistobject(1, 1, &wrongItems, commit.getTagID(), 0x236ce4);
  EXPECT_FALSE(commit.isSet(1, commit.getTagID(), 0x236ce4));

  std::string after;
  ASSERT_EQ(ack.serialize(after, false), 0);
  EXPECT_EQ(after, before);
  EXPECT_EQ(ack.getint64(1, Common::Ack::kTag, 0x9cb015), 5);
}

TEST(MessageTest, UncataloguedClassWorksGenerically) {
  WQMessageBase m(7, 3);
  const uint32_t tag = m.getTagID();
  // The module sits in the top byte: 7 gives 0x07000000. The number 3 does not appear in the tag.
  EXPECT_EQ(tag, 0x07000000u);
  EXPECT_EQ(m.getTagName(), "Unknown(7/3)");

  // No table describes these fields, so any ordinal, index and hash is taken, and the first write
  // creates the field.
  m.setint64(1, 1, -42, tag, 0x100);
  m.setstring(2, 5, "name", tag, 0x200);
  m.getlistlonglong(3, 6, tag, 0x300, true).push_back(1ll << 40);
  std::vector<unsigned long> big = {~0ul};
  m.setlistulong(4, 7, &big, tag, 0x400);
  WQMessageBase*& child = m.getObjectAccessor(true, true, 5, 8, tag, 0x500, 48, 214);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->getTagID(), kStreamTag);

  m.setstring(1, 1, "kind is fixed by the first write", tag, 0x100);
  EXPECT_EQ(m.getint64(1, tag, 0x100), -42);

  WQMessageBase copy(m);
  copy.getlistlonglong(3, 6, tag, 0x300, true).clear();
  EXPECT_EQ(m.getlistlonglong(3, 6, tag, 0x300, true).size(), 1u);
  EXPECT_EQ(copy.getstring(2, 5, tag, 0x200), "name");
  EXPECT_EQ(copy.getlistulong(4, 7, tag, 0x400, true), big);
  // The child is copied along with its parent even when the parent's class is unknown.
  EXPECT_NE(copy.getObjectAccessor(true, false, 5, 8, tag, 0x500, 48, 214), child);

  std::string text;
  EXPECT_EQ(m.serialize(text, false), 0);
  EXPECT_NE(text.find("Unknown_7_3"), std::string::npos);
  // Writing works from the fields present, but reading needs the catalogue to match names to
  // fields, so this text cannot be read back.
  EXPECT_EQ(copy.unserialize(text), kWQXmlNotCatalogued);
}

}  // namespace
