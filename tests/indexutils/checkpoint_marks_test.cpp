// What the index utilities give the index-database checkpoint: the collect
// file of a database folder, the checkpoint marks in its properties, their
// record at the central server, the product's temporary folder and the
// failed-component record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/directory.h"
#include "indexutils/app_mgr_sp.h"
#include "indexutils/cache_walkers.h"
#include "indexutils/checkpoint_flags.h"
#include "indexutils/db_props.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/index_dir_manager.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"

namespace {

constexpr uint32_t kPropsTag = Indexing::DbProps::kTag;
constexpr uint32_t kStatusTag = Indexing::CheckpointStatus::kTag;
constexpr uint32_t kAppTag = Indexing::appInfo::kTag;

class CheckpointMarksTest : public testsupport::SiteFixture {
 protected:
  // The utilities and the tests work on the same site store, so a test can read back what a call
  // recorded. Creating sub also makes db_ itself. The folder names matter: the expected key
  // "bs:db" takes its "bs" from this path, as no argument carries it.
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_FALSE(SiteStore::Shared(store_).IsError());
    db_ = Root() + "/IdxDb/1/bs/db";
    ASSERT_FALSE(CZuDirectory::Create(db_ + "/sub", true).IsError());
  }

  // A file that is missing or can't be opened reads as an empty string, so a comparison fails with
  // a readable difference.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The application GUIDs of each status of the database's properties.
  std::vector<std::vector<std::string>> Statuses() {
    // A failed read is reported with EXPECT because gtest's ASSERT macros need a void function. A
    // status without applications would still give an empty inner list, so the outer size counts
    // statuses.
    Indexing::DbProps props;
    EXPECT_FALSE(I2::Utils::ReadDbPropsFromDisk(db_, props).IsError());
    std::vector<std::vector<std::string>> statuses;
    for (WQMessageBase& status : props.getlistobject(29, 38, kPropsTag, 0xe5994a, true)) {
      std::vector<std::string> apps;
      for (const WQMessageBase& app : status.getlistobject(2, 5, kStatusTag, 0x2dca72, true))
        apps.push_back(app.getstring(1, 1, kAppTag, 0xa7102a));
      statuses.push_back(apps);
    }
    return statuses;
  }

  std::shared_ptr<SiteStore> store_;
  std::string db_;
};

// Every regular file under the folder, hidden ones too, one path a line;
// folders and links are left out and no link is followed.
TEST_F(CheckpointMarksTest, TheCollectFileListsEveryRegularFileUnderTheFolder) {
  // The temporary streams close at the end of their statements, so the contents are on disk before
  // the walk begins.
  std::ofstream(db_ + "/a") << "a";
  std::ofstream(db_ + "/.dbInfo") << "props";
  std::ofstream(db_ + "/sub/b") << "b";
  // One link leads to a folder and one to a file. Following linkfile would list the contents of a
  // twice.
  ASSERT_EQ(::symlink("/etc", (db_ + "/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((db_ + "/a").c_str(), (db_ + "/linkfile").c_str()), 0);
  std::vector<std::string> listed;
  const std::string collect = Root() + "/collect";
  CZuError err = I2::Utils::GetDirectoryList(db_, collect, listed, -1, I2::Utils::DirectoryWalker,
                                             true, false);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  // Comparing the whole text pins the order and the final newline as well as the set of paths.
  EXPECT_EQ(Read(collect), db_ + "/.dbInfo\n" + db_ + "/a\n" + db_ + "/sub/b\n");
  // Depth 0 without a collect file: the entries directly in the folder.
  listed.clear();
  ASSERT_FALSE(I2::Utils::GetDirectoryList(db_, "", listed, 0, I2::Utils::DirectoryWalker, false,
                                           false)
                   .IsError());
  // The five entries are a, .dbInfo, sub, linkdir and linkfile. Folders and links count in this
  // mode, while sub/b lies one level too deep.
  EXPECT_EQ(listed.size(), 5u);
}

TEST_F(CheckpointMarksTest, ACheckpointAddsAStatusNamingTheKnownApplications) {
  // The starting properties are built from the inside out: an application in a status, and that
  // status in the properties. They are written to .dbInfo, the file Statuses() reads through
  // ReadDbPropsFromDisk.
  Indexing::appInfo app;
  app.setstring(1, 1, "guid-1", kAppTag, 0xa7102a);
  Indexing::CheckpointStatus earlier;
  std::vector<WQMessageBase> apps{app};
  earlier.setlistobject(2, 5, &apps, kStatusTag, 0x2dca72);
  Indexing::DbProps props;
  std::vector<WQMessageBase> statuses{earlier};
  props.setlistobject(29, 38, &statuses, kPropsTag, 0xe5994a);
  std::string text;
  ASSERT_EQ(props.serialize(text, false), 0);
  std::ofstream(db_ + "/.dbInfo") << text;

  std::vector<I2::cp_summary_t> summaries;
  int64_t lastTime = 0;
  ASSERT_FALSE(
      I2::ResetCheckPointFlags(db_, false, "db", 880, 0, summaries, 0, 0, lastTime).IsError());
  EXPECT_TRUE(summaries.empty());
  EXPECT_EQ(Statuses().size(), 1u) << "not checkpointed: nothing changes";

  // This call differs from the one before in the checkpointed flag and in the value 77, which
  // turns up as an application of the new status.
  ASSERT_FALSE(
      I2::ResetCheckPointFlags(db_, true, "db", 880, 77, summaries, 0, 0, lastTime).IsError());
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].dbKey, "bs:db");
  EXPECT_EQ(summaries[0].jobText, "880");
  EXPECT_EQ(summaries[0].checkpointTime, lastTime);
  EXPECT_GT(lastTime, 0);
  // The earlier status stays as it was. The added one repeats guid-1, known from that status, and
  // then names 77.
  EXPECT_EQ(Statuses(), (std::vector<std::vector<std::string>>{{"guid-1"}, {"guid-1", "77"}}));
}

// The record at the central server becomes the checkpoint details the
// index-cache cleanup reads.
TEST_F(CheckpointMarksTest, TheRecordStoresEachStatusAsItsDatabasesCheckpoint) {
  Indexing::CheckpointStatus status;
  status.setstring(1, 1, "bs:db", kStatusTag, WQFieldNameHash("checkpointName"));
  status.setint64(3, 11, 1700000123, kStatusTag, 0xe588b);
  Indexing::SetIdxDbStatusForCheckPoint record;
  std::vector<WQMessageBase> statuses{status};
  record.setlistobject(1, 1, &statuses, record.getTagID(), 0xe5994a);
  Common::Ack ack;
  ASSERT_FALSE(I2::Utils::ExecuteAppMgrSP(record.getTagID(), record, ack).IsError());
  bool found = false;
  int64_t seconds = 0;
  // The store's key is the status name behind a fixed prefix: "bs:db" is found as
  // "IdxCheckPoint_bs:db".
  ASSERT_FALSE(store_->GetCheckpointDetail("IdxCheckPoint_bs:db", found, seconds).IsError());
  EXPECT_TRUE(found);
  EXPECT_EQ(seconds, 1700000123);

  // Without a name there is no key to store under, so the record is refused with 22, which is
  // EINVAL.
  Indexing::CheckpointStatus nameless;
  statuses = {nameless};
  record.setlistobject(1, 1, &statuses, record.getTagID(), 0xe5994a);
  CZuError err = I2::Utils::ExecuteAppMgrSP(record.getTagID(), record, ack);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
}

TEST_F(CheckpointMarksTest, TheProductTemporaryFolderLiesBesideTheIndexCache) {
  // An empty client name stands for this machine, here and in the GetVelmorTemp call below.
  ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize("", 0).IsError());
  std::string temp;
  ASSERT_FALSE(I2::IndexDirManager::Instance()->GetVelmorTemp("", temp).IsError());
  EXPECT_EQ(temp, MachineDir() + "/Temp");
  EXPECT_EQ(FXErrorUtil::GetErrNo(I2::IndexDirManager::Instance()->GetVelmorTemp("../x", temp)),
            22);
}

TEST_F(CheckpointMarksTest, FailedComponentsAreRecordedPerSubclient) {
  auto* helper = I2::Utils::HubvaneCallHelper::Instance(false);
  ASSERT_FALSE(helper->SetFailedComponentList("db", "a,b").IsError());
  // A second list for the same subclient replaces the first: after "a,b" and then "c" the store
  // holds "c", not "a,b,c".
  ASSERT_FALSE(helper->SetFailedComponentList("db", "c").IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(helper->SetFailedComponentList("", "a")), 22);
  bool found = false;
  std::string components;
  ASSERT_FALSE(store_->GetFailedComponents("db", found, components).IsError());
  EXPECT_TRUE(found);
  EXPECT_EQ(components, "c");
}

}  // namespace
