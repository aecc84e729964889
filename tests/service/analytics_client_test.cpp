// The analytics client in this process: one instance, and the service's
// quit flag stopping its walks of the index cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/quit_flag_checker.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "indexclient/idx_analytics.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "testsupport/site_fixture.h"

namespace svctest {
namespace {

// Sets up an index cache holding one small database and walks it through the process-wide
// analytics client, first with the quit flag clear, then with it set. SetUp builds the cache
// before the test body runs, and TearDown detaches the client from the test's flag.
class AnalyticsClientTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(ClientName(), 1).IsError());
    const std::string dbDir = MachineDir() + "/IndexCache/IdxDb/1/bs1/db1";
    ASSERT_FALSE(CZuDirectory::Create(dbDir, true).IsError());
    CZuFile file;
    ASSERT_FALSE(file.Open(dbDir + "/.dbInfo", "w").IsError());
    // These four bytes are the cache's only file content, so the test's expected indexBytes of 4
    // changes with this text.
    ASSERT_FALSE(file.Write("info", 4, nullptr).IsError());
  }
  void TearDown() override {
    // The instance outlives the test: it follows no flag afterwards.
    EXPECT_FALSE(Analytics().Initialize(I2::Utils::QuitFlagChecker_t()).IsError());
    SiteFixture::TearDown();
  }
  static I2::IdxAnalytics& Analytics() { return I2::IdxAnalytics::Instance(); }
};

TEST_F(AnalyticsClientTest, OneInstanceWhoseWalksStopOnceTheQuitFlagIsSet) {
  EXPECT_EQ(&I2::IdxAnalytics::Instance(), &Analytics());
  std::atomic<bool> quit{false};
  // The checker takes the flag's address, so the later store reaches the client without another
  // Initialize.
  ASSERT_FALSE(Analytics().Initialize(I2::Utils::QuitFlagChecker_t(&quit)).IsError());
  CZuError computed = Analytics().CalculateLoadMetrics();
  ASSERT_FALSE(computed.IsError()) << computed.AsString();
  EXPECT_EQ(Analytics().LastLoadMetrics().indexDatabases, 1u);
  EXPECT_EQ(Analytics().LastLoadMetrics().indexBytes, 4u);

  quit.store(true);
  // The cache is unchanged since the successful call, which leaves the flag as the cause of EINTR.
  computed = Analytics().CalculateLoadMetrics();
  ASSERT_TRUE(computed.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(computed), EINTR) << computed.AsString();
  Indexing::IdxDbStatistics stats;
  // Names the database SetUp created, so a missing directory cannot explain the error.
  EXPECT_EQ(FXErrorUtil::GetErrNo(Analytics().StatCollectForIndex("bs1", "db1", stats)), EINTR);
}

}  // namespace
}  // namespace svctest
