// The stream-directory information and stream commit files: whole-file
// round trips under their folder locks.
#include "indexutils/stream_file_lockers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/directory.h"
#include "messages/message_classes.h"
#include "testsupport/temp_dir.h"

namespace {

// The lockers take a folder and choose the file name in it themselves, so each test works in a
// temporary folder held by its own fixture object. Count makes a message whose log number tells
// one write from another, LogsOf reads that number back, and Entries shows what the writes left in
// the folder.
class StreamFileLockersTest : public ::testing::Test {
 protected:
  // The setters take a field's ordinal, schema index, class tag and name hash. LogsOf gives no
  // ordinal, so its index 13 and hash 0x66291 must stay the same as here.
  static Indexing::StreamFilesCount Count(int64_t logs) {
    Indexing::StreamFilesCount count;
    count.setstring(1, 1, "stream", count.getTagID(), 0xbf78bb);
    count.setint64(4, 13, logs, count.getTagID(), 0x66291);
    return count;
  }
  static int64_t LogsOf(const Indexing::StreamFilesCount& count) {
    return count.getint64(13, count.getTagID(), 0x66291);
  }
  // The names in dir.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    CZuDirectory listing;
    EXPECT_FALSE(listing.Open(dir, "*", false).IsError());
    SZuDirEntry entry;
    // Tested after GetEntry returns, so an entry handed over together with done is not added. An
    // error from GetEntry also ends the list.
    bool done = false;
    while (!listing.GetEntry(&entry, done).IsError() && !done) names.push_back(entry.name.str());
    return names;
  }

  testsupport::TempDir dir_{"lmlockers"};
};

TEST_F(StreamFileLockersTest, FilesRoundTripAndLeaveNothingElseBehind) {
  Indexing::StreamDirInfo info;
  info.getliststring(2, 5, info.getTagID(), 0x42c824, true) = {"a*b", "c*d"};
  info.getlistuint(3, 6, info.getTagID(), 0x91de96, true) = {7, 9};
  EXPECT_FALSE(I2::StreamDirInfoFileLocker::fileExists(dir_.Path()));
  ASSERT_FALSE(I2::StreamDirInfoFileLocker::write(dir_.Path(), info).IsError());
  ASSERT_FALSE(I2::StreamCommitFileLocker::write(dir_.Path(), Count(3)).IsError());
  // Replaces the file just written: the read below must give 4, not 3.
  ASSERT_FALSE(I2::StreamCommitFileLocker::write(dir_.Path(), Count(4)).IsError());
  EXPECT_TRUE(I2::StreamDirInfoFileLocker::fileExists(dir_.Path()));
  EXPECT_TRUE(I2::StreamCommitFileLocker::fileExists(dir_.Path()));

  Indexing::StreamDirInfo readInfo;
  ASSERT_FALSE(I2::StreamDirInfoFileLocker::read(dir_.Path(), readInfo).IsError());
  EXPECT_EQ(readInfo.getliststring(2, 5, info.getTagID(), 0x42c824, true),
            (std::vector<std::string>{"a*b", "c*d"}));
  Indexing::StreamFilesCount readCount;
  ASSERT_FALSE(I2::StreamCommitFileLocker::read(dir_.Path(), readCount).IsError());
  EXPECT_EQ(LogsOf(readCount), 4);

  std::vector<std::string> names = Entries(dir_.Path());
  // The listing comes in no fixed order. A lock or temporary file still in the folder would show
  // up as a third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{I2::StreamCommitFileLocker::kFileName,
                                             I2::StreamDirInfoFileLocker::kFileName}));
}

TEST_F(StreamFileLockersTest, MissingOrForeignFilesAreErrors) {
  Indexing::StreamFilesCount count;
  // 2 is ENOENT: the folder exists but holds no commit file.
  EXPECT_EQ(FXErrorUtil::GetErrNo(I2::StreamCommitFileLocker::read(dir_.Path(), count)), 2);
  EXPECT_TRUE(I2::StreamCommitFileLocker::read(dir_.Join("missing"), count).IsError());

  // A directory information file is no commit file.
  Indexing::StreamDirInfo info;
  ASSERT_FALSE(I2::StreamDirInfoFileLocker::write(dir_.Path(), info).IsError());
  ASSERT_EQ(std::rename(dir_.Join(I2::StreamDirInfoFileLocker::kFileName).c_str(),
                        dir_.Join(I2::StreamCommitFileLocker::kFileName).c_str()),
            0);
  // 22 is EINVAL: the file is there and was written whole, but holds a message of another class.
  EXPECT_EQ(FXErrorUtil::GetErrNo(I2::StreamCommitFileLocker::read(dir_.Path(), count)), 22);
  EXPECT_TRUE(I2::StreamCommitFileLocker::write(dir_.Join("missing"), Count(1)).IsError());
}

TEST_F(StreamFileLockersTest, ReadersSeeWholeFilesWhileWritersReplaceThem) {
  // The reader counts every failed read, so a file must exist before the threads start.
  ASSERT_FALSE(I2::StreamCommitFileLocker::write(dir_.Path(), Count(0)).IsError());
  constexpr int kWrites = 150;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kWrites; ++i) {
        // Writer 0 stores 1 to 150 and writer 1 stores 1001 to 1150, so a number tells which
        // writer it came from.
        if (I2::StreamCommitFileLocker::write(dir_.Path(), Count(w * 1000 + i)).IsError())
          ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (writing) {
      Indexing::StreamFilesCount count;
      if (I2::StreamCommitFileLocker::read(dir_.Path(), count).IsError()) ++failures;
    }
  });
  for (std::thread& t : threads) t.join();
  // Cleared only after both writers are joined, so the reader keeps reading for as long as they
  // write. It is joined before failures is checked.
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);

  Indexing::StreamFilesCount last;
  ASSERT_FALSE(I2::StreamCommitFileLocker::read(dir_.Path(), last).IsError());
  // Either writer may come last, but its own last write is number 150: the file ends with 150 or
  // 1150.
  EXPECT_TRUE(LogsOf(last) == kWrites || LogsOf(last) == 1000 + kWrites);
  EXPECT_EQ(Entries(dir_.Path()).size(), 1u);
}

}  // namespace
