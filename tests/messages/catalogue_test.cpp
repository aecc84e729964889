// The catalogue table: what peers fixed is entered as given, and the table is
// consistent (unique classes and tags, one hash per field name, schemas in
// order, nested classes present).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "messages/catalogue.h"
#include "messages/message_classes.h"

namespace {

// Two tests compare literal rows with the catalogue; the others walk this whole list and check
// each row against itself, the rows before it and the lookups. The list is handed out by reference
// because ClassesAreUniqueAndFoundBack compares the addresses of its rows with those the lookups
// return, and the rows of a copy would have other addresses.
const std::vector<WQClassInfo>& All() { return WQCatalogue::Classes(); }

TEST(CatalogueTest, TagsFixedByPeers) {
  struct Case {
    uint32_t module, number, tag;
    const char* name;
  };
  const Case cases[] = {
      {20, 15, 0x14000067, "Common::Ack"},
      {48, 214, 0x3096446e, "Indexing::StreamInfo"},
      {101, 0, 0x65f65749, "IdxMetadata::IdxDbInfo"},
      {48, 39, 0x3049ec97, "Indexing::TransferFileResp"},
      {21, 97, 0x1563251d, "JobManager::ArchiveIndexParam"},
      {48, 10001, 0x30f2fa53, "Indexing::DataValidationResp"},
      {48, 10002, 0x30fa0512, "Indexing::HardCommitResp"},
      {48, 10027, 0x30476960, "Indexing::LockIdxDBResp"},
      {48, 218, 0x30afb90e, "Indexing::LockIdxDBReq"},
      {48, 10029, 0x30a85a6f, "Indexing::appInfo"},
      {48, 108, 0x30fb0fba, "Indexing::CheckpointStatus"},
      {100, 101, 0x646bc10b, "databrowse::BrowseResponse"},
      {30, 2714, 0x1e37471b, "App::SqlBulkUpdateBackupInfo"},
      {34, 52, 0x227ca95c, "SQLWex::SQLDBBackupInfo"},
  };
  for (const Case& c : cases) {
    // The message is made from module and number alone, so its tag and name have to come out of
    // the catalogue.
    WQMessageBase message(c.module, c.number);
    EXPECT_EQ(message.getTagID(), c.tag) << c.name;
    // The top byte of a tag is the module: 0x3096446e starts with 0x30, which is 48, the module of
    // Indexing::StreamInfo.
    EXPECT_EQ(message.getTagID() >> 24, c.module) << c.name;
    EXPECT_EQ(message.getTagName(), c.name);
  }
  // The constant in the message class and the tag an instance reports must agree, since callers
  // use either one.
  EXPECT_EQ(Common::Ack().getTagID(), Common::Ack::kTag);
  EXPECT_EQ(Indexing::StreamInfo::kTag, 0x3096446eu);
  // An ASSERT, because the next line dereferences the result.
  ASSERT_NE(WQCatalogue::FindByTag(0x09000102), nullptr);
  EXPECT_EQ(WQCatalogue::FindByTag(0x09000102)->module, 9u);
}

// Members whose place peers fixed: (ordinal, schema index, hash) of the
// field, found by its hash.
TEST(CatalogueTest, MembersFixedByPeers) {
  // The tag finds the class and the hash finds the field in it; ordinal, index and kind are then
  // compared. The text only names the row in a failure message.
  struct Case {
    uint32_t tag, ordinal, index, hash;
    EWQFieldKind kind;
    const char* what;
  };
  // A hash goes with the field's name, its place with the class. 0x2e8c29 is at ordinal 3, index 9
  // in LockIdxDBReq, but at ordinal 16, index 37 in SQLDBBackupInfo. Rows that call
  // WQFieldNameHash work the hash out from the name instead of stating it, so they also check that
  // function against the table.
  const Case cases[] = {
      {TxEntities::GenericEntity::kTag, 14, 38, 0xb7fa8b, EWQFieldKind::kInt64, "entity app type"},
      {databrowse::BrowseEntity::kTag, 14, 32, 0x4de77e, EWQFieldKind::kInt64, "index app type"},
      {Indexing::LockIdxDBReq::kTag, 2, 5, 0xe8cdc9, EWQFieldKind::kString, "lock group"},
      {Indexing::LockIdxDBReq::kTag, 3, 9, 0x2e8c29, EWQFieldKind::kString, "lock database"},
      {Indexing::LockIdxDBReq::kTag, 4, 13, 0x962ee9, EWQFieldKind::kInt64, "lock operation"},
      {Indexing::LockIdxDBReq::kTag, 5, 14, 0x9a9b8, EWQFieldKind::kInt64, "lock job"},
      {Indexing::LockIdxDBReq::kTag, 6, 15, 0xad84fb, EWQFieldKind::kInt64, "lock app type"},
      {Indexing::LockIdxDBResp::kTag, 1, 1, 0xcdcff2, EWQFieldKind::kInt64, "lock status"},
      {Indexing::LockIdxDBResp::kTag, 2, 2, 0x459244, EWQFieldKind::kString, "lock reason"},
      {Indexing::CheckpointStatus::kTag, 2, 5, 0x2dca72, EWQFieldKind::kListObject, "apps"},
      {Indexing::DbProps::kTag, 29, 38, 0xe5994a, EWQFieldKind::kListObject, "statuses"},
      {databrowse::BrowseResponse::kTag, 4, 7, 0x75014c, EWQFieldKind::kListObject, "errors"},
      {Indexing::DataValidationReq::kTag, 8, 8, 0x215dd2, EWQFieldKind::kListULong, "afiles"},
      {databrowse::BrowseAdvancedOptions::kTag, 1, 1, 0xbc3f5f, EWQFieldKind::kInt64, "user id"},
      {TxEntities::UserEntity::kTag, 1, 1, 0xbc3f5f, EWQFieldKind::kInt64, "user entity id"},
      {databrowse::BrowseAdvancedOptions::kTag, 3, 6, 0xa755d5, EWQFieldKind::kObject, "config"},
      {databrowse::BrowseAdvancedOptions::kTag, 4, 7, 0xd52b6c, EWQFieldKind::kInt64, "flag"},
      {JobManager::VMInfoReq::kTag, 1, 1, 0x9a998, EWQFieldKind::kInt64, "vm list job"},
      {JobManager::VMInfoReq::kTag, 2, 2, 0x10e429, EWQFieldKind::kInt64, "vm list installation"},
      {0x15b5f575, 3, 3, 0x6494ec, EWQFieldKind::kListObject, "vm list"},
      {0x15a0b32e, 6, 6, 0x32bc12, EWQFieldKind::kInt64, "vm skip"},
      {0x15a0b32e, 15, 33, 0x218e89, EWQFieldKind::kString, "vm guid"},
      {0x15a0b32e, 44, 98, 0xe949e9, EWQFieldKind::kString, "vm database group"},
      {Indexing::IdxCommandRecord::kTag, 8, 8, 0x376493, EWQFieldKind::kInt64, "record 8"},
      {Indexing::IdxCommandRecord::kTag, 9, 9, 0xcfee87, EWQFieldKind::kInt64, "record flags"},
      {Indexing::IdxCommandRecord::kTag, 12, 12, 0x346425, EWQFieldKind::kString, "record path"},
      {Indexing::IdxCommandRecord::kTag, 14, 20, 0x90f668, EWQFieldKind::kString, "object guid"},
      {Indexing::IdxCommandRecord::kTag, 17, 32, 0xcfb81, EWQFieldKind::kString, "version guid"},
      {Indexing::IdxCommandItem::kTag, 3, 3, 0x1eef4f, EWQFieldKind::kObject, "description"},
      {SQLWex::SQLDBBackupInfo::kTag, 5, 6, 0x77d828, EWQFieldKind::kInt64, "backup start"},
      {SQLWex::SQLDBBackupInfo::kTag, 6, 7, 0x31b4fd, EWQFieldKind::kInt64, "backup finish"},
      {SQLWex::SQLDBBackupInfo::kTag, 11, 17, 0xf2cdb8, EWQFieldKind::kString, "first LSN"},
      {SQLWex::SQLDBBackupInfo::kTag, 12, 21, 0x082a9e, EWQFieldKind::kString, "last LSN"},
      {SQLWex::SQLDBBackupInfo::kTag, 13, 25, WQFieldNameHash("checkpointLSN"),
       EWQFieldKind::kString, "checkpoint LSN"},
      {SQLWex::SQLDBBackupInfo::kTag, 14, 29, WQFieldNameHash("fullBackupLSN"),
       EWQFieldKind::kString, "full backup LSN"},
      {SQLWex::SQLDBBackupInfo::kTag, 16, 37, 0x2e8c29, EWQFieldKind::kString, "sql database"},
      {SQLWex::SQLDBBackupInfo::kTag, 38, 98, WQFieldNameHash("databaseId"),
       EWQFieldKind::kInt64, "database id"},
      {SQLWex::SQLDBBackupMetadata::kTag, 1, 1, WQFieldNameHash("dbInfo"), EWQFieldKind::kObject,
       "agent dbInfo"},
      {SQLWex::SQLDBBackupMetadata::kTag, 2, 2, WQFieldNameHash("fileInfos"),
       EWQFieldKind::kListObject, "agent files"},
      {App::SQLDbAfileInfo::kTag, 3, 3, 0xabf829, EWQFieldKind::kInt64, "swept log installation"},
      {App::SQLDBBackupMetadata::kTag, 5, 5, WQFieldNameHash("dbInfo"), EWQFieldKind::kObject,
       "app dbInfo"},
  };
  for (const Case& c : cases) {
    const WQClassInfo* cls = WQCatalogue::FindByTag(c.tag);
    // A missing class or field ends the test here, as the pointers are used below. A wrong
    // ordinal, index or kind is reported and the remaining rows are still checked.
    ASSERT_NE(cls, nullptr) << c.what;
    const WQFieldInfo* field = WQCatalogue::FindField(*cls, c.hash);
    ASSERT_NE(field, nullptr) << c.what;
    EXPECT_EQ(field->ordinal, c.ordinal) << c.what;
    EXPECT_EQ(field->index, c.index) << c.what;
    EXPECT_EQ(field->kind, c.kind) << c.what;
  }
}

// The given column is text made of tokens parted by spaces: a tag in hex, a module/number pair, or
// the word unnamed. For StreamInfo, 0x3096446e would be compared with the tag, and 48/214 with
// module and number. A row whose column is empty has nothing to compare and passes.
TEST(CatalogueTest, GivenColumnMatchesTheRow) {
  for (const WQClassInfo& cls : All()) {
    std::istringstream given(cls.given);
    std::string token;
    while (given >> token) {
      unsigned a = 0, b = 0;
      // Carries no number, so there is nothing to compare.
      if (token == "unnamed") continue;
      // A pair such as 48/214 fails at the literal 0x and goes on to the next form.
      if (std::sscanf(token.c_str(), "0x%x", &a) == 1) {
        EXPECT_EQ(cls.tag, a) << cls.qualifiedName;
      } else if (std::sscanf(token.c_str(), "%u/%u", &a, &b) == 2) {
        EXPECT_EQ(cls.module, a) << cls.qualifiedName;
        EXPECT_EQ(cls.number, b) << cls.qualifiedName;
      } else {
        // A token of no known form fails the test, so a mistyped one is not passed over as if it
        // had been checked.
        ADD_FAILURE() << cls.qualifiedName << ": unreadable given token " << token;
      }
    }
  }
}

TEST(CatalogueTest, ClassesAreUniqueAndFoundBack) {
  // The sets span the whole table. insert gives false in second when the value is already there,
  // so a duplicate is reported at the later of the two rows.
  std::set<std::pair<uint32_t, uint32_t>> numbers;
  std::set<uint32_t> tags;
  std::set<std::string> elements;
  for (const WQClassInfo& cls : All()) {
    EXPECT_TRUE(numbers.insert({cls.module, cls.number}).second) << cls.qualifiedName;
    EXPECT_TRUE(tags.insert(cls.tag).second) << cls.qualifiedName;
    EXPECT_TRUE(elements.insert(cls.elementName).second) << cls.qualifiedName;
    EXPECT_EQ(cls.tag >> 24, cls.module) << cls.qualifiedName;
    // The class value has to fit in 24 bits.
    EXPECT_LE(cls.classValue, 0xffffffu) << cls.qualifiedName;
    // Addresses are compared, not contents: each lookup has to lead back to this very row. If two
    // rows shared a key, a lookup could return only one of them and the other would fail here.
    EXPECT_EQ(WQCatalogue::Find(cls.module, cls.number), &cls);
    EXPECT_EQ(WQCatalogue::FindByTag(cls.tag), &cls);
    EXPECT_EQ(WQCatalogue::FindByElementName(cls.elementName), &cls);
    // make returns a new message that the caller must delete. The check between is an EXPECT, so
    // that a wrong tag does not skip the delete.
    WQMessageBase* made = cls.make();
    EXPECT_EQ(made->getTagID(), cls.tag);
    delete made;
  }
}

// Names of our own (LM_NAME_OWN) take part too: their hash may not be one
// that peers gave another name.
TEST(CatalogueTest, OneHashPerFieldNameEverywhere) {
  // Both directions are needed. The first map catches one name entered with two hashes, the second
  // catches two names that share a hash; neither sees the other's case.
  std::map<std::string, uint32_t> hashOfName;
  std::map<uint32_t, std::string> nameOfHash;
  for (const WQClassInfo& cls : All()) {
    for (const WQFieldInfo& f : cls.fields) {
      // emplace leaves an existing entry as it is and returns it, so each later use of a name is
      // compared with its first use in the table.
      auto [n, newName] = hashOfName.emplace(f.name, f.hash);
      EXPECT_EQ(n->second, f.hash) << cls.qualifiedName << "." << f.name;
      auto [h, newHash] = nameOfHash.emplace(f.hash, f.name);
      EXPECT_EQ(h->second, f.name) << cls.qualifiedName << ": hash " << std::hex << f.hash;
      // Zero is not allowed as a hash, and the largest is 0xffffff, 24 bits.
      EXPECT_NE(f.hash, 0u);
      EXPECT_LE(f.hash, 0xffffffu);
    }
  }
}

TEST(CatalogueTest, SchemasAreOrderedAndNestedClassesExist) {
  for (const WQClassInfo& cls : All()) {
    // Field 0 exists (a browse request's user context); it can only come first.
    int64_t lastOrdinal = -1, lastIndex = -1;
    // Made anew for each class: a hash may come back in another class, but not twice in one.
    std::set<uint32_t> hashes;
    for (const WQFieldInfo& f : cls.fields) {
      const std::string at = cls.qualifiedName + "." + f.name;
      // Strictly greater, so repeated ordinals fail while gaps pass. Starting from -1 lets ordinal
      // 0 through as a first field. The widening to int64_t keeps the comparison signed; as an
      // unsigned 32-bit value, -1 would be larger than any ordinal.
      EXPECT_GT(int64_t{f.ordinal}, lastOrdinal) << at;
      EXPECT_GT(int64_t{f.index}, lastIndex) << at;
      // Ordinals may run behind the index but not ahead of it: the lock operation of LockIdxDBReq
      // has ordinal 4 and index 13.
      EXPECT_GE(f.index, f.ordinal) << at;
      EXPECT_TRUE(hashes.insert(f.hash).second) << at;
      lastOrdinal = f.ordinal;
      lastIndex = f.index;
      bool nested = f.kind == EWQFieldKind::kObject || f.kind == EWQFieldKind::kListObject;
      // Checked both ways: an object or list-of-objects field must name a class that is in the
      // catalogue, and a field of any other kind must have a child module and number that lead to
      // no class.
      EXPECT_EQ(nested, WQCatalogue::Find(f.childModule, f.childNumber) != nullptr) << at;
    }
  }
}

}  // namespace
