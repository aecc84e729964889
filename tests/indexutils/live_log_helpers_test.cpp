// The helpers of the live-update transactions: the folder walkers, opening
// a file for a whole rewrite, the guarded folder removal, the committed-id
// procedure and query of the central server and its audit trail.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/directory.h"
#include "indexutils/app_mgr_sp.h"
#include "indexutils/dir_walkers.h"
#include "indexutils/file_utils.h"
#include "indexutils/generic_audit.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/index_db_info_list.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"

namespace {

using I2::Utils::IndexDbInfoRecord;

// Checks the live-update helpers against real files and the shared site store. SetUp attaches
// store_ and makes dir_ under the fixture's root, and the tests then take one of two paths. The
// folder and file tests lay out entries below dir_, call a helper and look at the disk again. The
// committed-id and audit tests send messages through the helpers and compare them with what store_
// holds, so both sides have to work on the same store.
class LiveLogHelpersTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with
    // an empty store_.
    CZuError err = SiteStore::Shared(store_);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    dir_ = Root() + "/live";
    std::filesystem::create_directories(dir_);
  }

  // Base names of what walker collects under dir_.
  std::vector<std::string> Walk(CZuDirectory::Walker walker, int depth = 0) const {
    // The result keeps the order in which Walk delivers it, and the tests compare it unsorted, so
    // the order is part of what is checked.
    std::vector<std::string> found;
    CZuError err = CZuDirectory::Walk(dir_, found, depth, true, walker);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_FALSE(err.IsError()) << err.AsString();
    for (std::string& path : found) path = std::filesystem::path(path).filename().string();
    return found;
  }

  static std::string Slurp(const std::string& path) {
    // A file that cannot be opened gives an empty string, which a comparison with expected text
    // then reports.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static I2::Utils::HubvaneCallHelper& Helper() { return *I2::Utils::HubvaneCallHelper::Instance(); }

  std::shared_ptr<SiteStore> store_;
  std::string dir_;
};

TEST_F(LiveLogHelpersTest, WalkersCollectVisibleRealFoldersDirectlyBelow) {
  // "deep/inner" makes two levels, of which only "deep" may be collected; ".tmp" is there to be
  // left out as hidden.
  for (const char* folder : {"1", "11", "bs", ".tmp", "deep/inner"})
    std::filesystem::create_directories(dir_ + "/" + folder);
  WriteSiteFile("live/.liveLogProps", "x");
  WriteSiteFile("live/21", "a file, not a folder");
  // The relative target resolves to the real folder "1" beside the link, so the link is left out
  // for being a link and not for dangling.
  ASSERT_EQ(symlink("1", (dir_ + "/linked").c_str()), 0);
  const std::vector<std::string> want{"1", "11", "bs", "deep"};
  EXPECT_EQ(Walk(I2::Utils::IdxLogDirWalker), want);
  // Even with depth 3 the walker does not report "inner".
  EXPECT_EQ(Walk(I2::Utils::IdxLogDirWalker, 3), want);
  EXPECT_EQ(Walk(I2::Utils::IdxDbDirWalker), want);
}

TEST_F(LiveLogHelpersTest, OpeningForWriteReplacesTheContentOwnerOnly) {
  const std::string path = dir_ + "/props";
  // The old content must be longer than the new one: without truncation, writing "new" over it
  // would leave "newolder and much longer content".
  WriteSiteFile("live/props", "an older and much longer content");
  {
    // The block ends the file object's life before the content is read back.
    CZuFile file;
    ASSERT_FALSE(I2::Utils::TryToOpenFile(file, path, true, 10).IsError());
    ASSERT_FALSE(file.Write("new", 3, nullptr).IsError());
  }
  EXPECT_EQ(Slurp(path), "new");
  CZuFile made;
  ASSERT_FALSE(I2::Utils::TryToOpenFile(made, dir_ + "/made", true, 10).IsError());
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/made").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode; 0600 leaves read and write to the owner and
  // nothing to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CZuFile missing;
  // Opened without the write flag, an absent file is an error and is not created.
  EXPECT_TRUE(I2::Utils::TryToOpenFile(missing, dir_ + "/absent", false, 10).IsError());
}

TEST_F(LiveLogHelpersTest, FolderRemovalRefusesPathsThatMayLeadElsewhere) {
  std::filesystem::create_directories(dir_ + "/bs/db/1");
  // Several of these spellings lead to folders that exist, and the last one resolves to
  // dir_/bs/db, which is removed below under its plain path. It is the spelling that is refused.
  for (const std::string& path :
       {std::string(), std::string("/"), std::string("relative/db"), dir_ + "/bs/..",
        dir_ + "/./bs", dir_ + "//bs", dir_ + "/bs/../bs/db"}) {
    CZuError err = I2::Utils::safeRmDir(path, true, false);
    ASSERT_TRUE(err.IsError()) << path;
    // 22 is EINVAL on Linux: the argument itself is rejected, which differs from the ENOENT a
    // lookup of the missing "relative/db" would give.
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22) << path;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/bs/db/1"));
  // The folder still holds "1", so this removal has to take the content along.
  EXPECT_FALSE(I2::Utils::safeRmDir(dir_ + "/bs/db", true, false).IsError());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bs/db"));
  // The folder is gone by now, and the last argument decides: false reports the missing folder as
  // an error, true accepts it.
  EXPECT_TRUE(I2::Utils::safeRmDir(dir_ + "/bs/db", true, false).IsError());
  EXPECT_FALSE(I2::Utils::safeRmDir(dir_ + "/bs/db", true, true).IsError());
}

TEST_F(LiveLogHelpersTest, CommittedIdsGoThroughTheProcedureAndComeBackFromTheQuery) {
  App::UpdateIndexDBTransactionInfo update;
  // A record reads backup set, database, transaction id, known flag.
  I2::Utils::WriteIndexDbInfoList(update, {{"bs", "db", 12, 0}});
  App::GetIndexDBInfo answer;
  CZuError err = I2::Utils::ExecuteAppMgrSP(App::UpdateIndexDBTransactionInfo::kTag, update, answer);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  std::vector<IndexDbInfoRecord> answered = I2::Utils::ReadIndexDbInfoList(answer);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].transactionId, 12);
  EXPECT_EQ(answered[0].known, 0);

  // lm-site and the index server mark a database known.
  ASSERT_FALSE(store_->SetCommittedTransaction("bs", "known", 500, true).IsError());
  App::GetIndexDBInfo query;
  // The ids sent here do not matter: 3 comes back as 500 and 0 as 12, both from the store. "new"
  // has no stored row and is dropped, which leaves two rows in the order asked. The query object
  // carries the request and then the answer.
  I2::Utils::WriteIndexDbInfoList(query, {{"bs", "known", 3, 0}, {"bs", "db", 0, 0}, {"bs", "new", 9, 0}});
  ASSERT_FALSE(Helper().QueryIndexDBInfo(query).IsError());
  const std::vector<IndexDbInfoRecord> rows = I2::Utils::ReadIndexDbInfoList(query);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dbName, "known");
  EXPECT_EQ(rows[0].transactionId, 500);
  EXPECT_EQ(rows[0].known, 1);
  EXPECT_EQ(rows[1].dbName, "db");
  EXPECT_EQ(rows[1].transactionId, 12);
  EXPECT_EQ(rows[1].known, 0);

  App::GetIndexDBInfo wrongRequest;
  // The procedure and the query each refuse the message type that belongs to the other.
  EXPECT_TRUE(I2::Utils::ExecuteAppMgrSP(App::GetIndexDBInfo::kTag, wrongRequest, answer).IsError());
  App::UpdateIndexDBTransactionInfo wrongQuery;
  EXPECT_TRUE(Helper().QueryIndexDBInfo(wrongQuery).IsError());
}

TEST_F(LiveLogHelpersTest, AnAuditTrailIsStoredWithEveryLine) {
  I2::Utils::genericAudit audit;
  audit.opCode = 0x54000257;
  audit.userId = 7;
  auto line = std::make_shared<I2::Utils::genericAuditMsg>();
  line->messageId = 0x0E000129;
  line->paramCount = 1;
  line->paramValues = {"/erased/path"};
  line->paramTypes = {I2::Utils::kAuditParamText};
  // The second line is left at its defaults, to show that a line without parameters is stored as
  // well.
  audit.messages = {line, std::make_shared<I2::Utils::genericAuditMsg>()};
  // A helper constructed here, apart from the shared instance, still writes to the store that
  // store_ reads.
  I2::Utils::HubvaneCallHelper local;
  ASSERT_FALSE(local.GenericAuditTrail(&audit).IsError());
  std::vector<SiteAuditRecord> records;
  ASSERT_FALSE(store_->ListAuditRecords(records).IsError());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].userId, 7);
  ASSERT_EQ(records[0].lines.size(), 2u);
  EXPECT_EQ(records[0].lines[0].params, std::vector<std::string>{"/erased/path"});
  EXPECT_TRUE(local.GenericAuditTrail(nullptr).IsError());
}

}  // namespace
