// What an index server's playback journal says read from a byte offset:
// only the lines after it count (a later window of the journal), the order
// of first playbacks is judged within that window, and an offset past the
// journal's end (or a journal gone) is an error, never an empty record. A
// reading of one request kind (a rebuild's pushes) up to an end offset
// leaves the other playbacks beside them, and the lines after it, out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "playback_record.h"
#include "testsupport/temp_dir.h"

namespace {

class PlaybackRecordTest : public ::testing::Test {
 protected:
  // Appends a playback line of job's log n in stream s (of a request of
  // kind, 3 for a rebuild's push); the journal's size after it.
  size_t Played(uint64_t job, const std::string& stream, int n, int kind = 0) {
    text_ += "1\t0\t/c/JobLogs/2/bs/" + std::to_string(job) + "/db1/" + stream + "/node1/1/ActionLog_" +
             std::to_string(n) + ".al\tbs\tdb1\t" + stream + "\t" + std::to_string(job) + "\t" +
             std::to_string(kind) + "\n";
    std::ofstream(Journal()) << text_;
    return text_.size();
  }
  size_t Pushed(uint64_t job, const std::string& stream, int n) {
    return Played(job, stream, n, simbackup::kRebuildRequestKind);
  }
  std::string Journal() const { return dir_.Join("playback.log"); }
  std::map<uint64_t, simbackup::PlaybackSummary> Read(size_t from, bool& failed) const {
    return Read({from, SIZE_MAX, simbackup::kAnyRequestKind}, failed);
  }
  std::map<uint64_t, simbackup::PlaybackSummary> Read(const simbackup::PlaybackWindow& window,
                                                      bool& failed) const {
    std::map<uint64_t, simbackup::PlaybackSummary> summaries;
    failed = simbackup::ReadPlaybackOfJobs(Journal(), 1, summaries, window).IsError();
    return summaries;
  }

  testsupport::TempDir dir_{"lm-playback-record"};
  std::string text_;
};

TEST_F(PlaybackRecordTest, AWindowFromAnOffsetCountsOnlyItsOwnLines) {
  Played(7, "stream1", 1);
  Played(7, "stream1", 2);
  const size_t window = Played(8, "stream1", 1);
  // Job 7 played again from its first log, as a rebuild does.
  Played(7, "stream1", 1);
  Played(7, "stream1", 2);
  bool failed = true;
  const auto whole = Read(0, failed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(whole.at(7).played, 4u);
  EXPECT_EQ(whole.at(7).duplicates, 2u);
  EXPECT_FALSE(whole.at(7).inOrder);

  const auto later = Read(window, failed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(later.count(8), 0u) << "a line before the offset";
  EXPECT_EQ(later.at(7).played, 2u);
  EXPECT_EQ(later.at(7).duplicates, 0u);
  EXPECT_TRUE(later.at(7).firstInOrder);
  EXPECT_TRUE(later.at(7).inOrder);
}

// A host started again sends a job's logs again from its first; a rebuild
// that begins while it does sees the later logs of that run first. The
// rebuild's own pushes are judged apart, and a push out of order still
// shows.
TEST_F(PlaybackRecordTest, ARebuildsPushesAreJudgedApartFromTheOtherPlaybacks) {
  Played(7, "stream1", 1);
  const size_t window = Played(7, "stream1", 2);
  Played(7, "stream1", 3);
  Pushed(7, "stream1", 1);
  Played(8, "stream1", 1);
  Pushed(7, "stream1", 2);
  Pushed(7, "stream1", 3);
  Pushed(9, "stream1", 1);
  Pushed(9, "stream1", 3);
  const size_t nextRebuild = Pushed(9, "stream1", 2);
  Pushed(10, "stream1", 1);
  bool failed = true;
  const auto every = Read(window, failed);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(every.at(7).firstInOrder) << "log 3 sent again came before the rebuild's log 1";

  const auto pushes = Read({window, nextRebuild, simbackup::kRebuildRequestKind}, failed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(pushes.count(8), 0u) << "a playback beside the rebuild";
  EXPECT_EQ(pushes.count(10), 0u) << "a push of the next rebuild";
  EXPECT_EQ(pushes.at(7).played, 3u);
  EXPECT_TRUE(pushes.at(7).firstInOrder);
  EXPECT_EQ(pushes.at(7).paths.size(), 3u);
  EXPECT_FALSE(pushes.at(9).firstInOrder) << "the rebuild pushed log 3 before log 2";
}

TEST_F(PlaybackRecordTest, AnOffsetPastTheJournalOrAJournalGoneIsAnError) {
  const size_t size = Played(7, "stream1", 1);
  bool failed = false;
  EXPECT_TRUE(Read(size, failed).empty());
  EXPECT_FALSE(failed) << "an offset at the end is an empty window";
  Read(size + 1, failed);
  EXPECT_TRUE(failed);
  std::remove(Journal().c_str());
  Read(size, failed);
  EXPECT_TRUE(failed) << "a journal that had lines cannot read as empty";
  Read(0, failed);
  EXPECT_FALSE(failed) << "a journal not written yet reads as empty";
}

}  // namespace
