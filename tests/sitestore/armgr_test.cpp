/*
 * Checks that the server time reported by the client API comes from the replaceable runtime clock,
 * unless the site store holds an override. The fixture installs a manual clock and opens the
 * shared store, so a test can move time or pin it and read the result at once. A separate test
 * without the fixture covers the failing call.
 */
#include <chrono>
#include <memory>

#include "armgr/armgr_client_api.h"
#include "runtime/clock.h"
#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"

namespace {

class HubvaneTimeTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    runtime::SetClock(&clock_);
    ASSERT_FALSE(SiteStore::Shared(store_).IsError());
  }
  void TearDown() override {
    // The clock is uninstalled first, since the runtime holds a pointer to a member of this
    // fixture.
    runtime::SetClock(nullptr);
    store_.reset();
    SiteFixture::TearDown();
  }

  static unsigned long ClockSeconds() {
    return static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::seconds>(
                                          runtime::GetClock().WallNow().time_since_epoch())
                                          .count());
  }

  static unsigned long ServerTime() {
    unsigned long time = 0;
    EXPECT_EQ(ArMgrClientAPI::getHubvaneTime(time), 0);
    return time;
  }

  runtime::ManualClock clock_;
  std::shared_ptr<SiteStore> store_;
};

TEST_F(HubvaneTimeTest, FollowsTheClockSeamUnlessTheSiteFixesIt) {
  const unsigned long start = ClockSeconds();
  EXPECT_EQ(ServerTime(), start);
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(ServerTime(), start + 30);

  // Clearing the override must return to the running clock, still 30 seconds past the start.
  ASSERT_FALSE(store_->SetServerTimeOverride(1234567).IsError());
  EXPECT_EQ(ServerTime(), 1234567u);
  ASSERT_FALSE(store_->ClearServerTimeOverride().IsError());
  EXPECT_EQ(ServerTime(), start + 30);
}

// A plain TEST, so no site is set up; the 99 shows that a failed call does not write its output.
TEST(HubvaneTimeWithoutSiteTest, FailsAndLeavesTheTimeAlone) {
  unsigned long time = 99;
  EXPECT_NE(ArMgrClientAPI::getHubvaneTime(time), 0);
  EXPECT_EQ(time, 99u);
}

}  // namespace
