// What the simulated index server's rebuild record says of one request: it
// is complete only once every job it named was answered played and ok and
// a completion followed; a completion written for a playback beside the
// rebuild (a new job's, after the host that held the rebuild was killed)
// does not make it complete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/rebuild_record.h"

namespace {

const std::string kDb = "bs:db1";

struct Case {
  const char* name;
  std::vector<std::string> lines;
  bool seenAsked;
  std::vector<uint64_t> asked;
  bool complete;
  bool failureNoticed = false;
  long asker = 0;
};

TEST(RebuildRecordTest, ARequestIsCompleteOnlyOnceEveryJobItNamedWasAnswered) {
  const std::vector<Case> cases = {
      {"every job answered, then complete",
       {"asked\tbs:db1\t1,2", "done\t1\t0\tok", "done\t2\t0\tok", "complete\tbs:db1"},
       true, {1, 2}, true},
      {"the host killed after job 1: a new job's completion",
       {"asked\tbs:db1\t1,2,3", "done\t1\t0\tok", "done\t9\t0\tok", "complete\tbs:db1"},
       true, {1, 2, 3}, false},
      {"a completion beside the rebuild, then its last job without one",
       {"asked\tbs:db1\t1,2", "done\t1\t0\tok", "done\t9\t0\tok", "complete\tbs:db1",
        "done\t2\t0\tok"},
       true, {1, 2}, false},
      {"a completion after all, following the one beside it",
       {"asked\tbs:db1\t1,2", "done\t1\t0\tok", "done\t9\t0\tok", "complete\tbs:db1",
        "done\t2\t0\tok", "complete\tbs:db1"},
       true, {1, 2}, true},
      {"a job whose logs were missing",
       {"asked\tbs:db1\t1,2", "done\t1\t0\tok", "done\t2\t1\tmissing", "complete\tbs:db1"},
       true, {1, 2}, false},
      {"another database's request and completion",
       {"asked\tbs:db2\t1", "done\t1\t0\tok", "complete\tbs:db2", "asked\tbs:db1\t4",
        "done\t4\t0\tok", "complete\tbs:db2"},
       true, {4}, false},
      {"a request of no jobs", {"asked\tbs:db1\t", "complete\tbs:db1"}, true, {}, false},
      {"no request yet", {"done\t1\t0\tok", "complete\tbs:db1"}, false, {}, false},
      {"a failure notice after the request",
       {"asked\tbs:db1\t1,2", "done\t1\t0\tok", "failed\t2\t0"}, true, {1, 2}, false, true},
      {"a failure notice before it", {"failed\t2\t0", "asked\tbs:db1\t1"}, true, {1}, false},
      {"another process's resumed request before the asker's",
       {"asked\tbs:db1\t1\t70", "asked\tbs:db1\t1,2\t71", "done\t1\t0\tok", "done\t2\t0\tok",
        "complete\tbs:db1"},
       true, {1, 2}, true, false, 71},
  };
  for (const Case& c : cases) {
    const testsupport::RebuildAnswer answer = testsupport::ReadRebuildAnswer(c.lines, kDb, c.asker);
    EXPECT_EQ(answer.seenAsked, c.seenAsked) << c.name;
    EXPECT_EQ(answer.asked, c.asked) << c.name;
    EXPECT_EQ(answer.complete, c.complete) << c.name;
    EXPECT_EQ(answer.failureNoticed, c.failureNoticed) << c.name;
  }
}

}  // namespace
