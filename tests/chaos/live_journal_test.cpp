// The index server's live journal as the chaos invariants read it: a
// journal that is missing or holds a line of no known form is an error,
// never "nothing arrived".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/file_text.h"
#include "testsupport/live_journal.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(LiveJournalTest, AMissingOrMalformedJournalIsAnErrorAndAnEmptyOneHoldsNothing) {
  testsupport::TempDir dir("lmlivejournal");
  const std::string path = dir.Join("live.log");
  const struct {
    const char* name;
    const char* text;  // nullptr: no journal
    bool read;
    size_t entries;
  } rows[] = {
      {"missing", nullptr, false, 0},
      {"made at start, empty", "", true, 0},
      {"an update and a notice", "update\t1\tbs\tdb1\t7\t1\tp\t-\nuptodate\t1\tbs\tdb1\n", true, 2},
      {"an id that is no number", "update\t1\tbs\tdb1\tx\t1\tp\t-\n", false, 0},
      {"a line of no known form", "uptodate\t1\n", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(path.c_str());
    if (row.text != nullptr) testsupport::WriteFileInPlace(path, row.text);
    std::vector<testsupport::LiveJournalEntry> entries;
    std::string error;
    EXPECT_EQ(testsupport::ReadLiveJournal(path, entries, error), row.read) << error;
    EXPECT_EQ(entries.size(), row.entries);
    EXPECT_EQ(error.empty(), row.read);
  }
}

}  // namespace
