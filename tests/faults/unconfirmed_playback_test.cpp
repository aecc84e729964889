// An index server that plays every log but never answers the close notice
// that confirms them, while the job of the logs is reported done: the
// host holds the job's logs and, past the retry limit, sends them again
// ever more rarely (about an hour of the site's fast clock is watched),
// saying so once; the index server started again, confirming, gets them at
// once and the held record goes.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fault_site.h"
#include "testsupport/site_rows.h"

namespace faulttest {
namespace {

constexpr char kUnconfirmedDb[] = "dbU";
// Clock seconds of the site's upload retry interval; the first wait past
// the limit is twice it, each next one twice the last.
constexpr int64_t kUnconfirmedRetrySecs = 60;
// Unanswered closes before the limit: the commit's, then ten retries.
constexpr size_t kClosesBeforeLimit = 11;
constexpr size_t kBackOffSends = 5;  // 120 + 240 + 480 + 960 + 1920 s: past an hour

class UnconfirmedPlaybackTest : public FaultSiteTest {
 protected:
  // The index server's clock (ms) at each close notice it left unanswered.
  std::vector<int64_t> UnansweredCloses() const {
    std::istringstream lines(Read(MachineDir() + "/IndexServer/index_ops.log"));
    std::vector<int64_t> at;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string kind, what;
      int64_t ms = 0;
      if (std::getline(fields, kind, '\t') && kind == "close" &&
          std::getline(fields, what, '\t') && what == "unanswered" && fields >> ms)
        at.push_back(ms);
    }
    return at;
  }

  size_t LimitLines() const {
    std::istringstream lines(ServiceLog());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find("Maximum retry limit reached") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(UnconfirmedPlaybackTest, HeldLogsAreSentEverMoreRarelyUntilTheIndexServerConfirms) {
  constexpr uint64_t kJob = 61;
  ServeOnly(kUnconfirmedDb, ClientName());
  testsupport::PutRunningJob(kJob, ClientName(), backupSet_, 1);
  WriteSiteFile("machines/" + ClientName() + "/IndexServer/index_ops.control",
                "close unanswered\n");
  int server = StartIndexServer();
  ASSERT_GE(server, 0);
  ASSERT_GE(StartHost(), 0);
  simbackup::JobReport report;
  simbackup::RunJob(Job(kJob, kUnconfirmedDb, 1, 3, 1024), report);
  ASSERT_EQ(report.FailedStreams(), 0);
  testsupport::PutEndedJob(kJob, ClientName(), backupSet_, 1);
  EXPECT_EQ(HeldJobRecords(), 1u) << "the committed job's unconfirmed logs are not held";

  ASSERT_TRUE(Eventually([&] { return UnansweredCloses().size() >= kClosesBeforeLimit + kBackOffSends; },
                         "the sends past the retry limit"));
  const std::vector<int64_t> closes = UnansweredCloses();
  std::printf("unanswered closes at (clock s after the first):");
  for (int64_t ms : closes) std::printf(" %lld", static_cast<long long>((ms - closes[0]) / 1000));
  std::printf("\n");
  // Past the limit each wait is at least twice the one before, and an hour
  // holds a handful of sends, not one per retry interval. A send a loaded
  // pass made late shortens the wait after it by as much as it was late:
  // each wait is checked less the lateness of the send before it (how much
  // longer than its own wait the interval before it was).
  int64_t wait = kUnconfirmedRetrySecs;
  int64_t late = 0;
  for (size_t i = kClosesBeforeLimit; i < kClosesBeforeLimit + kBackOffSends; ++i) {
    wait *= 2;
    const int64_t interval = closes[i] - closes[i - 1];
    EXPECT_GE(interval, wait * 1000 * 9 / 10 - late) << "send " << i;
    late = std::max<int64_t>(0, interval - wait * 1000);
  }
  EXPECT_GE(closes[kClosesBeforeLimit + kBackOffSends - 1] - closes[0], 3600 * 1000);
  EXPECT_EQ(LimitLines(), 1u);
  const std::string log = ServiceLog();
  const size_t line = log.find("Maximum retry limit reached");
  ASSERT_NE(line, std::string::npos);
  const std::string said = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(said.find("job [61]"), std::string::npos) << said;
  EXPECT_NE(said.find("index server [" + ClientName() + "]"), std::string::npos) << said;
  EXPECT_NE(said.find("logs stay held"), std::string::npos) << said;
  EXPECT_EQ(HeldJobRecords(), 1u);

  // Confirming again, and seen again by its restart: no waiting out the
  // back-off.
  WriteSiteFile("machines/" + ClientName() + "/IndexServer/index_ops.control", "");
  Stop(server, SIGTERM);
  server = StartIndexServer();
  ASSERT_GE(server, 0);
  EXPECT_TRUE(Eventually([&] { return HeldJobRecords() == 0; },
                         "the record of the delivered logs to go"));
  EXPECT_EQ(LimitLines(), 1u);
}

}  // namespace
}  // namespace faulttest
