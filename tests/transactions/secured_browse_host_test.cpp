// Signed erases end to end: lm-sim-live-client sends secured browse
// requests signed with the site's key to the real host; an accepted one
// becomes a transaction audited under its attested user, the others are
// refused with code 30 and store nothing.
#include "indexclient/secured_message_handler.h"
#include "live_host_fixture.h"

namespace transactions_test {
namespace {

// How long a request the host drops is waited for: one it stored instead
// takes the id the next request is expected to get.
constexpr char kSilence[] = "5";

class SecuredBrowseHostTest : public LiveHostFixture {
 protected:
  void SetUp() override {
    LiveHostFixture::SetUp();
    SetKey(testsupport::NewHexSecret());
  }
  void SetKey(const std::string& key) {
    SetRegistry(I2::SecuredMessageHandler::kKeySection, I2::SecuredMessageHandler::kKeyName, key);
  }
  std::vector<SiteAuditRecord> Audits() {
    std::shared_ptr<SiteStore> store;
    std::vector<SiteAuditRecord> audits;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    EXPECT_FALSE(store->ListAuditRecords(audits).IsError());
    return audits;
  }
};

TEST_F(SecuredBrowseHostTest, ASignedEraseIsAcceptedAndTheRestRefused) {
  ASSERT_GE(StartIndexServer(), 0);
  ASSERT_GE(StartHost(), 0);
  EXPECT_EQ(Client({"signed-erase", "bs", "db", "--user", "77", "/data/a"}),
            std::vector<std::string>{"signed-erase 5 1 0"});
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"--tamper"}, {"--as", "otherclient"}, {"--not-browse"}}) {
    std::vector<std::string> words{"signed-erase", "bs", "db", "--user", "77"};
    words.insert(words.end(), refused.begin(), refused.end());
    words.push_back("/data/b");
    EXPECT_EQ(Client(words), std::vector<std::string>{"signed-erase 3 0 30"}) << refused[0];
  }
  SetKey("");
  EXPECT_EQ(Client({"signed-erase", "bs", "db", "/data/c"}),
            std::vector<std::string>{"signed-erase 3 0 30"})
      << "without a key nothing is accepted";
  AwaitUpToDate("db", 1);
  EXPECT_EQ(Arrived("db"), Ids(1, 1));
  EXPECT_EQ(Client({"latest", "bs", "db"}), std::vector<std::string>{"latest 1"});
  std::vector<SiteAuditRecord> audits;
  testsupport::WaitUntil([&] { return (audits = Audits()).size() == 1; }, kGuard, "the erase audit", kNap);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].userId, 77);
  ASSERT_EQ(audits[0].lines.size(), 3u);
  EXPECT_EQ(audits[0].lines[2].params, std::vector<std::string>{"/data/a"});
}

TEST_F(SecuredBrowseHostTest, OnlySignedBrowseRequestsWhenTheSettingIsOn) {
  SetRegistry("Indexing", "DM_ONLY_ACCEPT_V2_BROWSE", "1");
  ASSERT_GE(StartIndexServer(), 0);
  ASSERT_GE(StartHost(), 0);
  // The plain erase is dropped unanswered: the client gives up on it.
  testsupport::ChildProcess plain;
  std::string error;
  ASSERT_TRUE(plain.Start({LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "liveclient", "--lm",
                           ClientName(), "--answer-secs", kSilence, "erase", "bs", "db", "/data/a"},
                          Root() + "/plain.err", error))
      << error;
  int status = -1;
  ASSERT_TRUE(plain.WaitForExit(status, kGuard));
  EXPECT_NE(status, 0);
  EXPECT_TRUE(plain.Lines().empty());
  EXPECT_EQ(Client({"signed-erase", "bs", "db", "--user", "5", "/data/b"}),
            std::vector<std::string>{"signed-erase 5 1 0"});
  AwaitUpToDate("db", 1);
  EXPECT_EQ(Arrived("db"), Ids(1, 1));
}

TEST_F(SecuredBrowseHostTest, WithTheSettingOnALiveUpdateCarryingAnEraseIsRefused) {
  SetRegistry("Indexing", "DM_ONLY_ACCEPT_V2_BROWSE", "1");
  ASSERT_GE(StartIndexServer(), 0);
  ASSERT_GE(StartHost(), 0);
  // Unsigned, naming a user of its choice: dropped unanswered, nothing stored.
  for (const std::vector<std::string>& carried : std::vector<std::vector<std::string>>{
           {"--kind", "0", "--erase", "/data/a", "--user", "99"},
           {"--erase", "/data/b", "--user", "99"},
           {"--kind", "0"}}) {
    std::vector<std::string> argv{LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "liveclient",
                                  "--lm", ClientName(), "--answer-secs", kSilence, "update", "bs", "db"};
    argv.insert(argv.end(), carried.begin(), carried.end());
    testsupport::ChildProcess plain;
    std::string error;
    ASSERT_TRUE(plain.Start(argv, Root() + "/plain.err", error)) << error;
    int status = -1;
    ASSERT_TRUE(plain.WaitForExit(status, kGuard));
    EXPECT_NE(status, 0) << carried[1];
    EXPECT_TRUE(plain.Lines().empty()) << carried[1];
  }
  EXPECT_EQ(Client({"latest", "bs", "db"}), std::vector<std::string>{"latest 0"});
  // A plain live update still goes.
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 1"});
  AwaitUpToDate("db", 1);
  EXPECT_TRUE(Audits().empty());
}

}  // namespace
}  // namespace transactions_test
