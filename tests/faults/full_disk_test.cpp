// The disk of the receiving log manager full: the scripted receiver of
// machine "client2" runs on a disk that takes 4 KiB of a file and then
// fails every write with ENOSPC (injected through its OS seam). Each
// transfer fails cleanly: nothing, not even a partial or temporary file, is
// left at the receiver, while the sending host keeps the log and announces
// it again. Once the disk has room, every log arrives whole.
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "fault_site.h"
#include "remote_delivery.h"

namespace faulttest {
namespace {

constexpr uint64_t kJob = 51;

size_t Lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class FullDiskTest : public FaultSiteTest {};

TEST_F(FullDiskTest, TransfersFailCleanlyAndTheSenderRetriesUntilThereIsRoom) {
  ServeOnly("dbF", "client2");
  const std::string store = Root() + "/client2-store";
  const std::string journal = Root() + "/client2.journal";
  const std::string fullFlag = Root() + "/client2-disk-full";
  const std::string events = Root() + "/client2-disk.events";
  std::ofstream(fullFlag).close();
  ASSERT_GE(Start({LM_FULL_DISK_RECEIVER, "--site", Root(), "--client", "client2", "--store",
                   store, "--journal", journal, "--full-flag", fullFlag, "--events", events},
                  "lm-full-disk-receiver ready"),
            0);
  ASSERT_GE(StartHost(), 0);

  simbackup::JobReport report;
  simbackup::RunJob(Job(kJob, "dbF", 2, 2, 64 << 10), report);
  for (const simbackup::StreamReport& s : report.streams) EXPECT_EQ(s.failure, "") << s.name;
  const std::map<std::string, std::string> logs = LocalLogs(kJob);
  ASSERT_EQ(logs.size(), 4u);

  // Full: transfers fail and the host comes back with the same logs.
  EXPECT_TRUE(Eventually([&] {
    size_t again = 0;
    for (const auto& [subject, count] : JournalCounts(journal, "announce"))
      if (count >= 2) ++again;
    return Lines(events) >= 2 && again >= 1;
  }, "two refused writes and a log announced again")) << Read(journal);
  std::printf("writes refused with ENOSPC: %zu\n", Lines(events));
  Print("announced while full", JournalCounts(journal, "announce"));
  EXPECT_EQ(JournalCounts(journal, "file").size(), 0u);
  // A transfer in flight has its temporary file; a failed one leaves none.
  EXPECT_TRUE(Eventually([&] { return StoredFiles(store).empty(); },
                         "the receiver's store to hold no file"))
      << "a partial file was left";
  EXPECT_EQ(LocalLogs(kJob), logs) << "the sender gave a log up";

  // Room again: every log arrives whole.
  ASSERT_EQ(unlink(fullFlag.c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return JournalCounts(journal, "file").size() >= logs.size(); },
                         "every log to arrive whole"));
  std::map<std::string, size_t> sent;
  for (const auto& [subject, path] : logs) sent[subject] = 1;
  Print("sent", sent);
  Print("arrived", JournalCounts(journal, "file"));
  EXPECT_EQ(NotWhole(logs, store), std::vector<std::string>());
  EXPECT_EQ(StoredFiles(store).size(), logs.size()) << "a temporary file was left";
}

}  // namespace
}  // namespace faulttest
