// A database new to a second machine of the site starts from what the site
// already holds: its folders on media, which lm-site live-logs-media wrote
// from the first machine, come back into the second machine's live logs.
#include "live_host_fixture.h"

namespace transactions_test {
namespace {

constexpr char kSecond[] = "client2";

using SeedingHostTest = LiveHostFixture;

TEST_F(SeedingHostTest, ADatabaseNewToASecondMachineStartsFromItsFoldersOnMedia) {
  ASSERT_GE(StartIndexServer(), 0);
  ASSERT_GE(StartHost(), 0);
  EXPECT_EQ(Client({"update", "bs", "db", "--count", "10"}).size(), 10u);
  EXPECT_EQ(Client({"rollover", "bs", "db"}), std::vector<std::string>{"rollover bs db 10"});
  EXPECT_EQ(Client({"update", "bs", "db", "--count", "5"}).size(), 5u);
  AwaitUpToDate("db", 15);
  ASSERT_EQ(Site({"live-logs-media", Root(), "--client", ClientName(), "--backupset", "bs", "--db",
                  "db", "1", "11"}),
            0)
      << Read(Root() + "/site.err");

  WriteSiteFile(std::string("machines/") + kSecond + "/registry.ini", "");
  ASSERT_GE(StartHost(kSecond), 0);
  EXPECT_EQ(Client({"latest", "bs", "db"}, kSecond), std::vector<std::string>{"latest 15"});
  const std::string seeded = Root() + "/machines/" + kSecond + "/IndexCache/LiveLogs/bs/db";
  EXPECT_TRUE(std::filesystem::exists(seeded + "/11/transactions.al"));
  EXPECT_EQ(Client({"update", "bs", "db"}, kSecond), std::vector<std::string>{"update 5 16"});
}

}  // namespace
}  // namespace transactions_test
