// A session to the log manager of another machine cut in the middle of a
// file transfer: a proxy between the host and the receiving log manager
// (the scripted receiver lm-test-remote-lm) drops the first connection
// after 100 KiB went through it, inside the first 256 KiB log. The file is
// announced again on a new session and every log arrives whole, with no
// temporary file left at the receiver.
#include <map>
#include <string>

#include "cut_proxy.h"
#include "fault_site.h"
#include "network/endpoints.h"
#include "remote_delivery.h"

namespace faulttest {
namespace {

constexpr uint64_t kCutJob = 41;
constexpr size_t kCutAfter = 100 << 10;

class SessionCutTest : public FaultSiteTest {};

TEST_F(SessionCutTest, AFileCutInTheMiddleIsSentAgainAndArrivesWhole) {
  ServeOnly("dbR", "client2");
  const std::string store = Root() + "/client2-store";
  const std::string journal = Root() + "/client2.journal";
  ASSERT_GE(Start({LM_TEST_REMOTE_LM, "--site", Root(), "--client", "client2", "--store", store,
                   "--journal", journal},
                  "lm-test-remote-lm ready"),
            0);
  NetEndpoints::Endpoint receiver;
  ASSERT_FALSE(NetEndpoints::Lookup("client2", "LogManager", receiver).IsError());
  CutProxy proxy(receiver.port, kCutAfter, 1);
  std::string error;
  ASSERT_TRUE(proxy.Start(error)) << error;
  ASSERT_FALSE(NetEndpoints::Publish("client2", "LogManager", proxy.Port()).IsError());
  ASSERT_GE(StartHost(), 0);

  simbackup::JobReport report;
  simbackup::RunJob(Job(kCutJob, "dbR", 2, 3, 256 << 10), report);
  for (const simbackup::StreamReport& s : report.streams) EXPECT_EQ(s.failure, "") << s.name;
  const std::map<std::string, std::string> logs = LocalLogs(kCutJob);
  ASSERT_EQ(logs.size(), 6u);
  EXPECT_TRUE(Eventually([&] { return JournalCounts(journal, "file").size() >= logs.size(); },
                         "every log to reach the receiving log manager"));

  std::map<std::string, size_t> sent;
  for (const auto& [subject, path] : logs) sent[subject] = 1;
  Print("sent", sent);
  Print("announced", JournalCounts(journal, "announce"));
  Print("arrived", JournalCounts(journal, "file"));
  for (size_t at : proxy.Cuts()) std::printf("session cut after %zu bytes\n", at);

  ASSERT_EQ(proxy.Cuts().size(), 1u);
  EXPECT_GE(proxy.Connections(), 2);
  size_t announcedTwice = 0;
  for (const auto& [subject, count] : JournalCounts(journal, "announce"))
    if (count >= 2) ++announcedTwice;
  EXPECT_GE(announcedTwice, 1u) << "no file was sent again";
  EXPECT_EQ(NotWhole(logs, store), std::vector<std::string>());
  EXPECT_EQ(StoredFiles(store).size(), logs.size()) << "a temporary file was left";
  proxy.Stop();
}

}  // namespace
}  // namespace faulttest
