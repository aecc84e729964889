// The cleanup and the legacy collector through the real host of clientA:
// what the collector packs is where the cleanup reads it, so a cleanup
// keeps the reports and maintenance data of a backup set the site knows
// (and both are collected afterwards) and removes those of a backup set
// the site no longer knows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "collect_fixture.h"
#include "indexutils/set_data_layout.h"

namespace collecttest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kInstallation = 2;
constexpr int64_t kReportsFlag = 0x80;

class CleanupAndCollectionHostTest : public CollectFixture {
 protected:
  std::string SetFolder(const std::string& kind, const std::string& backupSet) const {
    return I2::SetDataLayout::SetFolder(Cache() + "/" + kind, kInstallation, backupSet);
  }
};

TEST_F(CleanupAndCollectionHostTest, CleanupKeepsWhatTheCollectorPacks) {
  const std::string gone = "gone" + backupSet_;
  for (const std::string& set : {backupSet_, gone}) {
    WriteCacheFiles("Reports/2/" + set + "/7", {{"report.txt", Noise(3000, 1)}});
    WriteCacheFiles("Maintenance/2/" + set, {{"m1/data.bin", Noise(3000, 2)}, {"note", "n"}});
  }
  StartIndexServer();  // the site lists it for backupSet_ only
  StartHost();
  ASSERT_NO_FATAL_FAILURE(Cleanup(kReportsFlag));
  const std::string log = CleanupLog();
  EXPECT_TRUE(fs::exists(SetFolder("Reports", backupSet_) + "/7/report.txt")) << log;
  EXPECT_TRUE(fs::exists(SetFolder("Maintenance", backupSet_) + "/m1/data.bin")) << log;
  EXPECT_FALSE(fs::exists(SetFolder("Reports", gone))) << log;
  EXPECT_FALSE(fs::exists(SetFolder("Maintenance", gone))) << log;
  EXPECT_NE(log.find("Database [" + gone + "] is Cleaned for reason [Backupset is deleted from "
                     "HubVane. Reason: "),
            std::string::npos)
      << log;

  struct Row {
    const char* what;
    int type;
    const char* kind;
  };
  for (const Row& row : {Row{"reports", 0, "Reports"}, Row{"maintenance", 1, "Maintenance"}}) {
    SCOPED_TRACE(row.what);
    fs::remove_all(AtB("in"));
    fs::remove_all(AtB("out"));
    const std::string archive = I2::SetDataLayout::ArchiveName(kInstallation, backupSet_);
    const Requested done = Request(LegacyRequest(row.type, backupSet_), Receive());
    ASSERT_NO_FATAL_FAILURE(ExpectArchiveDelivered(
        done, archive, Cache() + "/" + row.kind + "/" + archive,
        {{backupSet_, SetFolder(row.kind, backupSet_)}}));
  }
}

}  // namespace
}  // namespace collecttest
