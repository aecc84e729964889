// The Oracle scan policy on its own: metadata lines and SCN details, the
// backup pieces its item callback records, their restart part through the
// job's restart-information file, and the merge of the job's collect files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "filebackup/oracle_scan_policy.h"
#include "filebackup_fixture.h"
#include "foundation/utf8_names.h"
#include "messages/catalogue.h"
#include "runtime/log_writer.h"
#include "sitestore/site_store.h"

namespace filebackuptest {
namespace {

// Each generated getter and setter call takes the tag of the message it works on, so a nested read
// switches tags level by level: kRequestTag for the list of pieces, kPieceTag for one piece,
// kOffsetTag for one item in it.
constexpr uint32_t kPieceTag = MediaManager::ArchFileOracleBackupPiece::kTag;
constexpr uint32_t kOffsetTag = MediaManager::ArchFileOracleBackupPieceOffSet::kTag;
constexpr uint32_t kRequestTag = MediaManager::SetArchFileOracleBackupPieceOffSetReq::kTag;

// One agent metadata file's Oracle part (none when withPart is false).
struct Metadata {
  // The tables below fill this struct by position, so the order of the fields matters: part
  // present, key, member 12, member 16, member 8. The text with the lowest member number comes
  // last, as it does in the metadata line.
  bool withPart = true;
  int64_t key = 0;
  std::string text;   // member 12
  std::string text2;  // member 16
  std::string extra;  // member 8
};

// With withPart false the message goes back with member 1 unset, which is how a metadata file
// without an Oracle part looks to the callback. That differs from a part that is present with
// empty texts, and the scan logs a message of its own for it.
Wex::LogBackuptoDiskWexMetadata MakeMetadata(const Metadata& m) {
  Wex::LogBackuptoDiskWexMetadata metadata;
  if (!m.withPart) return metadata;
  Wex::OracleLogBackupMetadata part;
  constexpr uint32_t kTag = Wex::OracleLogBackupMetadata::kTag;
  // The second number is the member number that the notes in Metadata use: 7 for the key, then 8,
  // 12 and 16 for the texts.
  part.setint64(4, 7, m.key, kTag, WQFieldNameHash("scnDetailsKey"));
  part.setstring(5, 8, m.extra, kTag, WQFieldNameHash("scnExtraText"));
  part.setstring(6, 12, m.text, kTag, WQFieldNameHash("scnText"));
  part.setstring(7, 16, m.text2, kTag, WQFieldNameHash("scnText2"));
  metadata.setObjectAccessor(part, 1, 1, Wex::LogBackuptoDiskWexMetadata::kTag,
                             WQFieldNameHash("oracleMetadata"));
  return metadata;
}

// The pieces of a policy as "archive:name@offset,name@offset;archive:...".
std::string PiecesOf(I2::OracleScanCallbackHandler& policy) {
  // "none" means that no request was ever created. A request that exists but holds no pieces gives
  // "" instead, and the gathering test relies on that difference.
  if (policy.pieceRequest == nullptr) return "none";
  std::string out;
  for (WQMessageBase& piece : policy.pieceRequest->getlistobject(
           1, 1, kRequestTag, WQFieldNameHash("backupPieces"), true)) {
    if (!out.empty()) out += ";";
    // The number and colon are written before the items are looked at, so an archive file without
    // items still shows, as "11:".
    out += std::to_string(piece.getint64(1, kPieceTag, WQFieldNameHash("archFileNumber"))) + ":";
    bool first = true;
    for (WQMessageBase& item :
         piece.getlistobject(4, 4, kPieceTag, WQFieldNameHash("pieceOffsets"), true)) {
      if (!first) out += ",";
      first = false;
      out += item.getstring(1, 1, kOffsetTag, 0x25c627) + "@" +
             std::to_string(item.getint64(5, kOffsetTag, WQFieldNameHash("pieceOffset")));
    }
  }
  return out;
}

// Key, member 12, member 16 and member 8, in that order, which is also the order of the restart
// fields. A policy that has taken no details gives "0|||".
std::string Details(const I2::OracleScanCallbackHandler& policy) {
  return std::to_string(policy.scnDetailsKey) + "|" + policy.scnText + "|" + policy.scnText2 +
         "|" + policy.scnExtraText;
}

class OraclePolicyTest : public FileBackupTest {
 protected:
  // The policy keeps the address of the job, so the job has to live at least as long as the
  // policy. It is shared because collect file records and the test hold it together.
  std::shared_ptr<I2::OracleScanCallbackHandler> Policy(TestJob& job) {
    auto policy = std::make_shared<I2::OracleScanCallbackHandler>();
    policy->job = &job;
    return policy;
  }
  // The callback the job makes for a collect file of this policy.
  std::unique_ptr<I2::FSBackupItemCallback> Callback(
      TestJob& job, const std::shared_ptr<I2::OracleScanCallbackHandler>& policy) {
    // This record exists only to tell the job which policy to use and is gone when the function
    // returns, so the callback has to work from the policy afterwards. The job hands over a raw
    // pointer, which the unique_ptr takes ownership of here.
    I2::DbLogsBkpCollectFileInfo record;
    record.scanHandler = policy;
    return std::unique_ptr<I2::FSBackupItemCallback>(job.createNewFsItemCallBackObject(&record));
  }
  // Archive file `number` created, then the listed items at offsets 100, 200, ...
  void Backup(I2::FSBackupItemCallback& callback, uint32_t number,
              const std::vector<std::string>& items) {
    // The creation call has to come first, since an item reported before any archive file exists
    // is refused. The leading 2 is what the commit test later reads back as installationId.
    callback.archFileCreateCallback(ArchiveFileId_t{2, 1, number});
    unsigned long long offset = 0;
    // The offset is raised before it is passed, so the first item lands at 100, not 0. It starts
    // again with each call: two items in file 11 get 100 and 200, and the first item in file 12
    // gets 100 again.
    for (const std::string& item : items) EXPECT_TRUE(callback.itemBackupCallback(item, offset += 100));
  }
};

// Every accepted file adds a line, but the details change only for a strictly larger key. Keys 100
// then 50 give two lines and keep 100|A|B|C, and of two equal keys the first stays. A refused file
// adds no line and leaves the details at 0|||.
TEST_F(OraclePolicyTest, MetadataGivesLinesAndTheDetailsOfTheLargestKey) {
  const struct {
    const char* name;
    int appType;
    std::vector<Metadata> metadata;
    // A line is the prefix with "22_", member 12, the byte 0x12, member 16, "_", member 8 and a
    // line feed. Newer lines stand in front of older ones. Where a text starts with a hex digit,
    // as B does, the literal is split after \x12, because the escape would otherwise take in that
    // letter.
    std::vector<std::string> lines;  // pendingEntries after the scan, front first
    std::string details;
    const char* logged;  // a line the scan logs, or ""
  } cases[] = {
      {"no Oracle part", 22, {{false, 0, "", "", ""}}, {}, "0|||", "Ignoring Metadata as Oracle entries not populated"},
      {"empty member 12", 22, {{true, 9, "", "b", "c"}}, {}, "0|||", ""},
      {"keys 100 then 50", 22, {{true, 100, "A", "B", "C"}, {true, 50, "x", "y", "z"}},
       {"%DBLOGBKPMETADATAFILE%22_x\x12y_z\n", "%DBLOGBKPMETADATAFILE%22_A\x12" "B_C\n"},
       "100|A|B|C", ""},
      {"keys 50 then 100", 22, {{true, 50, "x", "y", "z"}, {true, 100, "A", "B", "C"}},
       {"%DBLOGBKPMETADATAFILE%22_A\x12" "B_C\n", "%DBLOGBKPMETADATAFILE%22_x\x12y_z\n"},
       "100|A|B|C", ""},
      {"equal keys keep the first", 22, {{true, 7, "first", "", ""}, {true, 7, "second", "", ""}},
       {"%DBLOGBKPMETADATAFILE%22_second\x12_\n", "%DBLOGBKPMETADATAFILE%22_first\x12_\n"},
       "7|first||", ""},
      {"type 80 writes 22_", 80, {{true, 1, "s", "t", "u"}},
       {"%DBLOGBKPMETADATAFILE%22_s\x12t_u\n"}, "1|s|t|u", ""},
      {"line feed in member 12", 22, {{true, 5, "s\n/etc/passwd", "t", "u"}}, {}, "0|||",
       "as its SCN texts hold a control character"},
      {"separator in member 16", 22, {{true, 5, "s", "t\x12x", "u"}}, {}, "0|||",
       "as its SCN texts hold a control character"},
      {"line feed in member 8", 22, {{true, 5, "s", "t", "u\n"}}, {}, "0|||",
       "as its SCN texts hold a control character"},
  };
  for (const auto& c : cases) {
    auto job = Job(c.appType);
    std::unique_ptr<I2::ScanCallbackHandler> base(
        I2::ScanCallbackHandler::GetScanInfo(c.appType, job.get()));
    // The policy is picked by application type alone, and both 22 and 80 have to give the Oracle
    // one. The pointer is only borrowed from base, and the ASSERT stops the test before a null one
    // is used.
    auto* policy = dynamic_cast<I2::OracleScanCallbackHandler*>(base.get());
    ASSERT_NE(policy, nullptr) << c.name;
    LogWriterTap tap;
    for (const Metadata& m : c.metadata) {
      Wex::LogBackuptoDiskWexMetadata metadata = MakeMetadata(m);
      // The answer is SCAN_IGNORE for accepted and refused metadata alike, so the return value
      // does not tell them apart; only the pending lines, the details and the log do.
      EXPECT_EQ(policy->xmlMetadataCallback(metadata), I2::SCAN_IGNORE) << c.name;
    }
    EXPECT_EQ(std::vector<std::string>(policy->pendingEntries.begin(), policy->pendingEntries.end()),
              c.lines)
        << c.name;
    EXPECT_EQ(Details(*policy), c.details) << c.name;
    if (*c.logged != '\0') {
      EXPECT_EQ(tap.Count(c.logged), 1u) << c.name;
    }
  }
}

// The two dump paths stand for files the scan met before the metadata. The new line has to go in
// ahead of them and leave them in place, so the list grows from two entries to three with the
// metadata first.
TEST_F(OraclePolicyTest, TheMetadataLineComesBeforeTheFolderFilesSeenEarlier) {
  auto job = Job(22);
  auto policy = Policy(*job);
  policy->pendingEntries = {"/dump/1/a.bkp\n", "/dump/1/b.bkp\n"};
  Wex::LogBackuptoDiskWexMetadata metadata = MakeMetadata({true, 3, "s", "t", "u"});
  policy->xmlMetadataCallback(metadata);
  EXPECT_EQ(policy->pendingEntries.front(), "%DBLOGBKPMETADATAFILE%22_s\x12t_u\n");
  EXPECT_EQ(policy->pendingEntries.size(), 3u);
}

TEST_F(OraclePolicyTest, ItemsLandUnderTheArchiveFileCreatedLast) {
  auto job = Job(22);
  auto policy = Policy(*job);
  auto callback = Callback(*job, policy);
  ASSERT_NE(dynamic_cast<I2::OracleBackupItemCallback*>(callback.get()), nullptr);
  {
    // With no archive file to put it under, the item is refused and logged, and no request is
    // created as a side effect, hence "none" rather than "".
    LogWriterTap tap;
    EXPECT_FALSE(callback->itemBackupCallback("/dump/1/early.bkp", 5));
    EXPECT_EQ(tap.Count("Archivefile details not initialized"), 1u);
    EXPECT_EQ(PiecesOf(*policy), "none");
  }
  callback->archFileCreateCallback(ArchiveFileId_t{2, 1, 11});
  // Nothing was written between the two creations, so 11 stays as an empty entry and all three
  // items go to 12.
  callback->archFileCreateCallback(ArchiveFileId_t{2, 1, 12});
  // Only the part after the last separator is kept, and both '/' and '\' count as separators; a
  // name with neither is kept whole. The offset 1ull << 40 shows that values beyond 32 bits come
  // through unchanged.
  EXPECT_TRUE(callback->itemBackupCallback("/dump/1700000000/c-123.bkp", 4096));
  EXPECT_TRUE(callback->itemBackupCallback("X\\y.bkp", 8192));
  EXPECT_TRUE(callback->itemBackupCallback("plain", 1ull << 40));
  EXPECT_EQ(PiecesOf(*policy), "11:;12:c-123.bkp@4096,y.bkp@8192,plain@1099511627776");
  EXPECT_EQ(callback->getAFileInfo()->archiveFileId.archiveFileId, 12u);
  // One the engine does not keep (each item meant for it was gone) goes;
  // one of metadata only stays.
  callback->archFileCreateCallback(ArchiveFileId_t{2, 1, 13});
  // If 13 were left in the request, the text would end in ";13:", just as the empty 11 still shows
  // at its start.
  callback->archFileNotKeptCallback(ArchiveFileId_t{2, 1, 13});
  EXPECT_EQ(PiecesOf(*policy), "11:;12:c-123.bkp@4096,y.bkp@8192,plain@1099511627776");

  // Without an Oracle policy the callback records nothing.
  I2::OracleBackupItemCallback bare(nullptr);
  bare.archFileCreateCallback(ArchiveFileId_t{2, 1, 13});
  EXPECT_FALSE(bare.itemBackupCallback("/dump/1/a.bkp", 1));
  // A job of another type keeps the base callback.
  auto mysql = Job(104);
  EXPECT_EQ(dynamic_cast<I2::OracleBackupItemCallback*>(Callback(*mysql, policy).get()), nullptr);
}

// Each row goes through the restart file and back: the policy is written with its record, a second
// record for the same collect file is filled from the file, and the policy found there has to
// match the first. Comparing with the source rather than with literals shows that whatever
// escaping the texts need is undone on reading.
TEST_F(OraclePolicyTest, TheRestartPartCarriesPiecesAndDetails) {
  auto job = Job(22);
  MakeDir(At("sweep"));
  // "###" or a '#' at a field's end in any text would shift the fields.
  const struct {
    const char* name;
    bool pieces;
    Metadata details;
    std::string piece = "a.bkp";
  } cases[] = {
      {"no pieces, empty details", false, {true, 0, "", "", ""}},
      {"no pieces, details", false, {true, 42, "scn1", "scn2", "extra"}},
      {"pieces, details", true, {true, 42, "scn1", "scn2", ""}},
      {"pieces, empty details", true, {true, 0, "", "", ""}},
      {"### in a piece name", true, {true, 42, "scn1", "scn2", "x"}, "a###b.bkp"},
      {"### in member 12", true, {true, 42, "s###1", "scn2", "x"}},
      {"### in member 16", false, {true, 42, "scn1", "###", "x"}},
      {"### ending member 8", true, {true, 42, "scn1", "scn2", "x###"}},
      {"'#' ending each text", true, {true, 42, "s#", "t#", "u#"}, "p#"},
      {"'#' opening each text, the escape in one", false, {true, 42, "#s", "#t\x01", "#"}},
  };
  for (const auto& c : cases) {
    auto policy = Policy(*job);
    // The details are set directly instead of through xmlMetadataCallback, so the rows can hold
    // texts chosen to upset the field format without the callback's checks coming into play.
    policy->scnDetailsKey = c.details.key;
    policy->scnText = c.details.text;
    policy->scnText2 = c.details.text2;
    policy->scnExtraText = c.details.extra;
    // The second item is the same in every row, so a "###" in the first name that broke the list
    // would show as a lost or changed b.bkp@200.
    if (c.pieces) Backup(*Callback(*job, policy), 11, {"/d/1/" + c.piece, "/d/1/b.bkp"});
    const std::string text = policy->toString();
    // Split at "###", this is 0, 0, 0 and three empty fields: two leading fields, then the key and
    // the three texts. Without pieces the XML field is left out altogether rather than written
    // empty.
    if (!c.pieces && c.details.key == 0) {
      EXPECT_EQ(text, "0###0###0#########") << c.name;
    }
    // With pieces the XML comes third, directly after the two leading fields and before the key.
    if (c.pieces) {
      EXPECT_EQ(text.rfind("0###0###<", 0), 0u) << c.name;
    }

    I2::DbLogsBkpCollectFileInfo record(At("sweep/collecttot1.txf"), At("sweep"), 0, 1);
    record.scanHandler = policy;
    job->saveRestartInfo(record, TestJob::PHASE_POST_BACKUP);
    // This record names the same collect file and folder as the saved one but has no policy, so
    // the handler checked below can only come from the parse.
    I2::DbLogsBkpCollectFileInfo restarted(At("sweep/collecttot1.txf"), At("sweep"), 0, 1);
    LogWriterTap tap;
    job->parseCollectFileRestartInfoFileAndPopulateOffset(restarted);
    EXPECT_EQ(tap.Count("Failed to retrieve backuppieces info"), 0u) << c.name;
    auto* back = dynamic_cast<I2::OracleScanCallbackHandler*>(restarted.scanHandler.get());
    ASSERT_NE(back, nullptr) << c.name;
    EXPECT_EQ(Details(*back), Details(*policy)) << c.name;
    EXPECT_EQ(PiecesOf(*back), PiecesOf(*policy)) << c.name;
    EXPECT_EQ(restarted.phase, TestJob::PHASE_POST_BACKUP) << c.name;
  }
}

// A piece's file name is bytes: one that is not UTF-8 (or holds a byte XML
// cannot carry) travels in its index form, as the index names the item, in
// the piece request, through the restart information and into the commit,
// and the bytes come back from it.
TEST_F(OraclePolicyTest, APieceNameThatIsNotUtf8TravelsInItsIndexForm) {
  // The first two names are not valid UTF-8, the third is ASCII with the control byte 0x7F, and
  // the fourth is valid UTF-8 as it stands. The last literal is split after \xA9 because the
  // following 'e' would be read as another hex digit.
  const std::vector<std::string> names = {"caf\xE9.bkp", "\xFF\xFE.bkp", "c-\x7F.bkp",
                                          "donn\xC3\xA9" "es.bkp"};
  std::string expected = "11:";
  unsigned long long offset = 0;
  for (const std::string& name : names) {
    if (offset != 0) expected += ",";
    // The offsets follow the same steps as Backup, 100 to 400 for the four names, and an offset
    // still at 0 marks the first name, which takes no comma.
    expected += fxnames::IndexForm(name) + "@" + std::to_string(offset += 100);
  }
  auto job = Job(22);
  MakeDir(At("sweep"));
  auto policy = Policy(*job);
  policy->scnDetailsKey = 42;
  policy->scnText = "scn1";
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back("/d/1/" + name);
  Backup(*Callback(*job, policy), 11, paths);
  EXPECT_EQ(PiecesOf(*policy), expected);

  I2::DbLogsBkpCollectFileInfo record(At("sweep/collecttot1.txf"), At("sweep"), 0, 1);
  record.scanHandler = policy;
  LogWriterTap tap;
  job->saveRestartInfo(record, TestJob::PHASE_POST_BACKUP);
  EXPECT_EQ(tap.Count("Failed to serialize Oracle backuppieces XML"), 0u);
  I2::DbLogsBkpCollectFileInfo restarted(At("sweep/collecttot1.txf"), At("sweep"), 0, 1);
  job->parseCollectFileRestartInfoFileAndPopulateOffset(restarted);
  auto* back = dynamic_cast<I2::OracleScanCallbackHandler*>(restarted.scanHandler.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(PiecesOf(*back), expected);

  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  std::vector<SiteOraclePiece> stored;
  ASSERT_FALSE(store->ListOraclePieces(stored).IsError());
  // The store may already hold pieces, so the new ones are counted and indexed from here. Listing
  // again replaces the contents of the vector rather than adding to them.
  const size_t before = stored.size();
  I2::DbLogsBkpCollectFileInfo only;
  only.scanHandler = policy;
  // The commit works from the job's records, so the policy has to be in one of them before
  // postBackupTask is called.
  job->Records().push_back(only);
  CZuError err = policy->postBackupTask();
  EXPECT_FALSE(err.IsError()) << err.AsString();
  ASSERT_FALSE(store->ListOraclePieces(stored).IsError());
  ASSERT_EQ(stored.size(), before + names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[before + i].itemName, fxnames::IndexForm(names[i]));
    std::string bytes;
    EXPECT_TRUE(fxnames::FromIndexForm(stored[before + i].itemName, bytes));
    EXPECT_EQ(bytes, names[i]);
  }
}

TEST_F(OraclePolicyTest, RestartFieldsAreReadInOrder) {
  auto job = Job(22);
  auto source = Policy(*job);
  Backup(*Callback(*job, source), 11, {"/d/1/a.bkp"});
  std::string xml;
  // The XML comes from a real request with one piece, so the rows test the reading of the fields
  // and not a hand-written format.
  ASSERT_EQ(source->pieceRequest->serialize(xml, false), 0);
  const struct {
    const char* name;
    // The list begins at the XML, after the two leading fields that toString writes. Fields are
    // taken in order: a sixth one is ignored, missing ones stay empty, and a list starting with
    // "123" is read as key first with no request. XML that cannot be read ends the parse, so the
    // "123" behind it is not taken as the key.
    std::list<std::string> fields;
    bool fails;
    std::string details;
    std::string pieces;
  } cases[] = {
      {"xml 123 a b c d", {xml, "123", "a", "b", "c", "d"}, false, "123|a|b|c", "11:a.bkp@100"},
      {"no piece request", {"123", "a", "b", "c"}, false, "123|a|b|c", "none"},
      {"short list", {xml, "9"}, false, "9|||", "11:a.bkp@100"},
      {"empty list", {}, false, "0|||", "none"},
      {"unreadable xml", {"<garbage", "123", "a"}, true, "0|||", "none"},
  };
  for (const auto& c : cases) {
    auto policy = Policy(*job);
    std::list<std::string> fields = c.fields;
    LogWriterTap tap;
    CZuError err = policy->parseWexSpecificRestartString(fields);
    EXPECT_EQ(err.IsError(), c.fails) << c.name;
    if (c.fails) {
      EXPECT_NE(err.AsString().find("Failed to unserialize Oracle backuppieces XML error = "
                                    "[XML unserialization failed]"),
                std::string::npos);
      EXPECT_EQ(tap.Count("Failed to unserialize XML [<garbage] from restart string"), 1u);
    }
    EXPECT_EQ(Details(*policy), c.details) << c.name;
    EXPECT_EQ(PiecesOf(*policy), c.pieces) << c.name;
  }
}

// Only the first policy runs the task. It takes over the pieces of the others in the order of the
// job's records, and the details with the largest key. Keys 5, 50, 7 put the largest in the
// middle, so neither the first nor the last record can win by position.
TEST_F(OraclePolicyTest, TheFirstPolicyGathersThePiecesOfAllCollectFiles) {
  const struct {
    const char* name;
    std::vector<int64_t> keys;  // one collect file per key; its piece is 10 + index
    bool metadataLast;          // each backup ends in an archive file 20 + index without items
    std::string pieces;         // the first policy's after the task
    int64_t key;
  } cases[] = {
      {"one collect file", {5}, false, "10:p0.bkp@100", 5},
      {"three collect files", {5, 50, 7}, false, "10:p0.bkp@100;11:p1.bkp@100;12:p2.bkp@100", 50},
      {"last archive files of metadata only", {5, 50}, true,
       "10:p0.bkp@100;20:;11:p1.bkp@100;21:", 50},
  };
  for (const auto& c : cases) {
    auto job = Job(22);
    std::vector<std::shared_ptr<I2::OracleScanCallbackHandler>> policies;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      auto policy = Policy(*job);
      policy->scnDetailsKey = c.keys[i];
      policy->scnText = "scn" + std::to_string(i);
      auto callback = Callback(*job, policy);
      Backup(*callback, static_cast<uint32_t>(10 + i), {"/d/1/p" + std::to_string(i) + ".bkp"});
      // Created after the item, this archive file ends the policy's list without items. The
      // gathering has to keep it as "20:" and still put the next policy's p1.bkp under 11, not
      // under 20.
      if (c.metadataLast) {
        callback->archFileCreateCallback(ArchiveFileId_t{2, 1, static_cast<uint32_t>(20 + i)});
      }
      I2::DbLogsBkpCollectFileInfo record;
      record.collectFile = "c" + std::to_string(i);
      record.scanHandler = policy;
      job->Records().push_back(record);
      policies.push_back(policy);
    }
    CZuError err = policies.front()->postBackupTask();
    EXPECT_FALSE(err.IsError()) << c.name << ": " << err.AsString();
    EXPECT_EQ(PiecesOf(*policies.front()), c.pieces) << c.name;
    EXPECT_EQ(policies.front()->scnDetailsKey, c.key) << c.name;
    // The other policies give "" and not "none": their pieces were moved out, but the request
    // object is still there.
    for (size_t i = 1; i < policies.size(); ++i)
      EXPECT_EQ(PiecesOf(*policies[i]), "") << c.name;
  }
}

TEST_F(OraclePolicyTest, PiecesAreCommittedOnceAtTheCentralServer) {
  const struct {
    // An empty answer lets the commit through, "5" comes back as an error code, and "fail" makes
    // the call itself fail. The last two are reported with different errors, and neither stores a
    // piece.
    const char* answer;  // [Testing] OraclePieceCommitAnswer
    bool pieces;
    const char* error;   // "" for success
    size_t stored;       // pieces site.db gained from two commits
  } cases[] = {
      {"", true, "", 3},
      {"5", true,
       "DB error while comitting  backuppieces, Failed to commit Oracle controlfile backuppices "
       "errorCode = [5]",
       0},
      {"fail", true,
       "Failed to execute stored procedure SetArchFileOracleBackupPieceOffSet for comitting "
       "backuppices error = [",
       0},
      {"", false, "Controlfile backuppieces not populated", 0},
  };
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  std::vector<SiteOraclePiece> stored;
  for (const auto& c : cases) {
    ASSERT_FALSE(store->ListOraclePieces(stored).IsError());
    const size_t before = stored.size();
    // Set in every row, so an answer from the row before does not carry over; the last row relies
    // on this to fail for its missing pieces alone.
    SetRegistry("Testing", "OraclePieceCommitAnswer", c.answer);
    auto job = Job(22);
    auto policy = Policy(*job);
    if (c.pieces) {
      auto callback = Callback(*job, policy);
      Backup(*callback, 11, {"/d/1/a.bkp", "/d/1/c-1.bkp"});
      Backup(*callback, 12, {"/d/2/b.bkp"});
    }
    I2::DbLogsBkpCollectFileInfo record;
    record.scanHandler = policy;
    job->Records().push_back(record);
    LogWriterTap tap;
    // The second round commits the same pieces again. It has to succeed as the first did without
    // adding rows, so the three pieces stay three and not six; a failing commit fails both times.
    for (int round = 0; round < 2; ++round) {
      CZuError err = policy->postBackupTask();
      EXPECT_EQ(err.IsError(), *c.error != '\0') << c.answer;
      if (err.IsError()) {
        EXPECT_NE(err.AsString().find(c.error), std::string::npos) << err.AsString();
      }
    }
    if (std::string(c.answer) == "5") {
      EXPECT_EQ(tap.Count("into DB failed with an error [5]"), 2u);
    }
    ASSERT_FALSE(store->ListOraclePieces(stored).IsError());
    ASSERT_EQ(stored.size() - before, c.stored) << c.answer;
    // Only the first row stores pieces, and it starts with an empty store, so indexing from 0 is
    // right here. The order is by archive file and then by item, and b.bkp is back at 100 because
    // offsets start anew in file 12.
    if (c.stored == 3) {
      const char* names[] = {"a.bkp", "c-1.bkp", "b.bkp"};
      const int64_t files[] = {11, 11, 12};
      const int64_t offsets[] = {100, 200, 100};
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stored[i].itemName, names[i]);
        EXPECT_EQ(stored[i].afileNumber, files[i]);
        EXPECT_EQ(stored[i].offset, offsets[i]);
        EXPECT_EQ(stored[i].installationId, 2);
      }
      std::vector<std::string> lines;
      // The site program reads the same store from outside the test process, so this also shows
      // that the pieces were written out and not just held in memory.
      ASSERT_EQ(Run({LM_SITE_PROGRAM, "oracle-pieces", Root()}, &lines), 0);
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2].substr(lines[2].size() - 5), "b.bkp");
    }
  }
}


TEST_F(OraclePolicyTest, TheJobManagerGetsTheDetailsAndTheCommitRunsEither) {
  // The job has to exist at the simulated job manager under this token, since RegisterClients uses
  // the same one below.
  ASSERT_EQ(Run({LM_SIM_JOBMGR_PROGRAM, "create", Root(), "--id", std::to_string(kJob), "--token",
                 "tok", "--client", ClientName(), "--backupset", "bs"}),
            0);
  const struct {
    const char* name;
    bool registered;
    Metadata details;
    const char* logged;      // the update failure logged, or ""
    // The two values differ by 0x10000, which is present only when there is extra text.
    const char* attributes;  // "" when none is recorded
    // The journal shows the separator byte as the four characters \x12, hence the doubled
    // backslash. It is written even when the second text is empty, so "scn1" alone gives scn1\x12.
    const char* parameters;
  } cases[] = {
      {"extra text", true, {true, 100, "scn1", "scn2", "extra"}, "", "0x12000", "scn1\\x12scn2"},
      {"no extra text", true, {true, 100, "scn1", "", ""}, "", "0x2000", "scn1\\x12"},
      {"empty scnText", true, {true, 100, "", "scn2", "x"},
       "Failed to update JOB XML error =[", "", ""},
      {"no job client", false, {true, 100, "scn1", "scn2", ""}, "Failed to set Job XML", "", ""},
  };
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  // Carried across the rows, so that a row whose update fails can be checked for having recorded
  // nothing new.
  size_t attributesBefore = 0;
  for (const auto& c : cases) {
    auto job = Job(22);
    if (c.registered) {
      ASSERT_TRUE(job->RegisterClients("tok")) << c.name;
    }
    auto policy = Policy(*job);
    policy->scnDetailsKey = c.details.key;
    policy->scnText = c.details.text;
    policy->scnText2 = c.details.text2;
    policy->scnExtraText = c.details.extra;
    // A piece of its own per case: a piece stored again adds no row.
    Backup(*Callback(*job, policy), 11, {std::string("/d/1/") + c.name + ".bkp"});
    I2::DbLogsBkpCollectFileInfo record;
    record.scanHandler = policy;
    job->Records().push_back(record);
    std::vector<SiteOraclePiece> stored;
    ASSERT_FALSE(store->ListOraclePieces(stored).IsError());
    const size_t piecesBefore = stored.size();
    LogWriterTap tap;
    CZuError err = policy->postBackupTask();
    // A failed update at the job manager is logged but does not fail the task, and the piece is
    // committed either way.
    EXPECT_FALSE(err.IsError()) << c.name << ": " << err.AsString();
    ASSERT_FALSE(store->ListOraclePieces(stored).IsError());
    EXPECT_EQ(stored.size(), piecesBefore + 1) << c.name;
    if (*c.logged != '\0') {
      EXPECT_EQ(tap.Count("Failed to update JOB XML error =["), 1u) << c.name;
      EXPECT_EQ(tap.Count(c.logged), 1u) << c.name;
      if (std::string(c.name) == "empty scnText") {
        EXPECT_EQ(tap.Count("SCN and Backup completion time not updated"), 1u);
      }
      EXPECT_EQ(Journal("bkp-attributes").size(), attributesBefore) << c.name;
      continue;
    }
    EXPECT_EQ(tap.Count("Successfully updated the SCN details"), 1u) << c.name;
    const std::vector<std::string> attributes = Journal("bkp-attributes");
    ASSERT_EQ(attributes.size(), attributesBefore + 1) << c.name;
    attributesBefore = attributes.size();
    EXPECT_EQ(attributes.back(), c.attributes) << c.name;
    EXPECT_EQ(Journal("ora-backup-parameters").back(), c.parameters) << c.name;

    // The blob read back: 21/117 member 8 holding the Oracle details.
    std::string blob = Journal("xml-blob").back();
    // The prefix is eight characters long, which is what substr(8) cuts off to leave the bare XML.
    ASSERT_EQ(blob.rfind("value=0 ", 0), 0u) << blob;
    JobManager::BkpJobDetailsXml details;
    ASSERT_EQ(details.unserialize(blob.substr(8)), 0) << blob;
    constexpr uint32_t kTag = JobManager::OracleJobDetails::kTag;
    WQMessageBase* oracle = details.getObjectAccessor(
        true, false, 8, 8, JobManager::BkpJobDetailsXml::kTag, WQFieldNameHash("oracleJobDetails"),
        JobManager::OracleJobDetails::kModule, JobManager::OracleJobDetails::kNumber);
    ASSERT_NE(oracle, nullptr) << blob;
    EXPECT_EQ(oracle->getint64(1, kTag, WQFieldNameHash("oracleDetailsSet")), 1);
    EXPECT_EQ(oracle->getint64(20, kTag, WQFieldNameHash("scnDetailsKey")), 100);
    EXPECT_EQ(oracle->getstring(13, 25, kTag, WQFieldNameHash("scnText")), c.details.text);
    EXPECT_EQ(oracle->getstring(10, 16, kTag, WQFieldNameHash("scnExtraText")), c.details.extra);
    // An empty second text is left unset rather than sent as an empty string. The check uses isSet
    // because reading the text would not show the difference.
    EXPECT_EQ(oracle->isSet(12, kTag, WQFieldNameHash("scnText2")), !c.details.text2.empty())
        << c.name;
  }
}

}  // namespace
}  // namespace filebackuptest
