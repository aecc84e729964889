/*
 * Exercises CZuFile on real files in the fixture's temporary folder, mostly checking the outcome
 * by reading the file back apart from the object under test. Failures a disk won't produce on
 * demand come from a substitute OS that FXOsOverride puts in place for a scope. The OS object is
 * declared before its override, so it is destroyed after the override has ended. Files opened
 * while an override is active do their writes and syncs through that OS.
 */
#include "foundation/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "faulty_os.h"
#include "temp_dir_fixture.h"
#include "testsupport/publication_log.h"

namespace {

// OpenOk and WriteOk use ASSERT macros, which return from the helper only: the test marks itself
// failed but runs on with its next line.
class FileTest : public TempDirTest {
 protected:
  // Opens root/relative with an fopen-style mode; fails the test otherwise.
  void OpenOk(CZuFile& file, const std::string& relative, const char* mode) {
    CZuError result = file.Open(At(relative), mode);
    ASSERT_FALSE(result.IsError()) << result.AsString();
  }
  void WriteOk(CZuFile& file, const std::string& text) {
    size_t written = 0;
    CZuError result = file.Write(text.data(), text.size(), &written);
    ASSERT_FALSE(result.IsError()) << result.AsString();
    ASSERT_EQ(written, text.size());
  }
  std::string ReadAll(CZuFile& file) {
    std::string text;
    // ReadAll returns a value, and the ASSERT macros work only in functions returning void, so a
    // failure is recorded with EXPECT and whatever text was read is returned.
    CZuError result = file.ReadWholeFile(text);
    EXPECT_FALSE(result.IsError()) << result.AsString();
    return text;
  }
};

TEST_F(FileTest, ModesCreateTruncateAppendAndRefuse) {
  MakeFile("f", "old content");
  // The cases build on each other: every one opens the file as the previous one left it, so their
  // order matters. "r+" overwrites from the start without truncating, turning "old content" into
  // "NEW content", and "w" then discards all of it.
  const struct {
    const char* mode;
    std::string write;
    std::string after;
  } cases[] = {
      {"r+", "NEW", "NEW content"},
      {"w", "fresh", "fresh"},
      {"a", "+tail", "fresh+tail"},
      {"ab+", "!", "fresh+tail!"},
      {"w+b", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    CZuFile file;
    OpenOk(file, "f", c.mode);
    WriteOk(file, c.write);
    EXPECT_FALSE(file.Close().IsError());
    EXPECT_EQ(Slurp("f"), c.after);
  }

  CZuFile file;
  CZuError missing = file.Open(At("absent"), "r");
  EXPECT_TRUE(missing.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(missing), ENOENT);
  EXPECT_FALSE(file.IsValid());
  // The file exists, so EINVAL can only come from the mode string. Trailing junk is refused too,
  // as in "r+q".
  for (const char* bad : {"", "x", "rw", "r+q"}) {
    CZuError result = file.Open(At("f"), bad);
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), EINVAL) << bad;
  }
  EXPECT_EQ(FXErrorUtil::GetErrNo(file.Open(At("f"), nullptr)), EINVAL);
}

TEST_F(FileTest, FlagsFormReadsSeeksTruncatesAndSizes) {
  CZuFile file;
  ASSERT_FALSE(file.Open(At("g"), O_RDWR | O_CREAT | O_TRUNC, 0644).IsError());
  EXPECT_GE(file.GetFD(), 0);
  EXPECT_EQ(file.GetName(), At("g"));
  WriteOk(file, "0123456789");

  int64_t size = 0;
  ASSERT_FALSE(file.Size(size).IsError());
  EXPECT_EQ(size, 10);
  EXPECT_EQ(ReadAll(file), "0123456789");  // from the start, whatever the offset

  int64_t at = -1;
  // Three bytes before the end of a ten-byte file is offset 7. The read that follows asks for 8
  // bytes and gets the 3 that remain, which is a success; the end of the file shows as a count of
  // 0, not as an error.
  ASSERT_FALSE(file.Seek(-3, SEEK_END, &at).IsError());
  EXPECT_EQ(at, 7);
  char buffer[8] = {};
  size_t got = 0;
  ASSERT_FALSE(file.Read(buffer, sizeof buffer, &got).IsError());
  EXPECT_EQ(std::string(buffer, got), "789");
  ASSERT_FALSE(file.Read(buffer, sizeof buffer, &got).IsError());
  EXPECT_EQ(got, 0u);  // end of file

  ASSERT_FALSE(file.Truncate(4).IsError());
  ASSERT_FALSE(file.Flush().IsError());
  EXPECT_EQ(ReadAll(file), "0123");
}

TEST_F(FileTest, EveryOperationOnAClosedFileFails) {
  CZuFile file;
  EXPECT_EQ(file.GetFD(), -1);
  EXPECT_FALSE(file.Close().IsError());  // closing nothing is fine
  char byte = 0;
  // Starts nonzero so that the 0 expected at the end shows a failed call resets its output count.
  size_t count = 7;
  int64_t value = 0;
  std::string text;
  const CZuError results[] = {
      file.Read(&byte, 1, &count), file.Write(&byte, 1, &count), file.ReadWholeFile(text),
      file.Flush(), file.Seek(0, SEEK_SET), file.Truncate(0), file.Size(value)};
  for (const CZuError& result : results) {
    EXPECT_TRUE(result.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), EBADF) << result.AsString();
  }
  EXPECT_EQ(count, 0u);
}

TEST_F(FileTest, ReopeningClosesThePreviousFile) {
  MakeFile("a", "A");
  MakeFile("b", "B");
  CZuFile file;
  OpenOk(file, "a", "r");
  OpenOk(file, "b", "r");
  EXPECT_EQ(ReadAll(file), "B");
  EXPECT_EQ(file.Path(), At("b"));
}

TEST_F(FileTest, InjectedNoSpaceFailsTheWriteWithErrno28) {
  FaultyOs os;
  FXOsOverride override(os);
  CZuFile file;
  OpenOk(file, "full", "w");

  os.writeBudget = 4;  // four bytes fit, then the disk is full
  size_t written = 0;
  // The OS accepts "abcd" as a short write, and the attempt to write the rest fails with ENOSPC,
  // 28 on Linux. The caller gets both facts: the error, and the 4 bytes already in the file.
  CZuError result = file.Write("abcdefgh", 8, &written);
  ASSERT_TRUE(result.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 28);
  // File errors are stored in HRESULT form, here 0x8007001C, and not as -28 the way ErrorErrNo
  // would store them.
  EXPECT_EQ(result.GetErrorCode(), HRESULT_FROM_WIN32(28));
  EXPECT_EQ(written, 4u);
  EXPECT_NE(result.AsString().find(At("full")), std::string::npos) << result.AsString();
  EXPECT_EQ(Slurp("full"), "abcd");

  // Without a count output the failure still shows.
  os.writeBudget = 0;
  EXPECT_EQ(FXErrorUtil::GetErrNo(file.Write("x", 1, nullptr)), 28);
}

TEST_F(FileTest, InterruptedWritesAreRetriedAndFsyncFailuresReported) {
  FaultyOs os;
  FXOsOverride override(os);
  CZuFile file;
  OpenOk(file, "w", "w");
  // Two attempts fail with EINTR before the third goes through. WriteOk demands success and a full
  // count, so the retries must stay invisible to the caller.
  os.interruptWrites = 2;
  WriteOk(file, "whole");
  EXPECT_EQ(Slurp("w"), "whole");

  os.fsyncErrno = EIO;
  CZuError flushed = file.Flush();
  EXPECT_EQ(FXErrorUtil::GetErrNo(flushed), EIO);
}

TEST_F(FileTest, FlushTogetherHasBothSyncsInFlightAtOnce) {
  PublicationLog os;
  FXOsOverride override(os);
  // Flushing one file after the other would also give two successes, so the results alone prove
  // nothing about overlap; SyncsMet is what checks it.
  os.MeetSyncs("/first", "/second");
  CZuFile first, second;
  OpenOk(first, "first", "w");
  OpenOk(second, "second", "w");
  WriteOk(first, "one");
  WriteOk(second, "two");
  CZuError firstResult, secondResult;
  CZuFile::FlushTogether(first, firstResult, second, secondResult);
  EXPECT_FALSE(firstResult.IsError()) << firstResult.AsString();
  EXPECT_FALSE(secondResult.IsError()) << secondResult.AsString();
  EXPECT_TRUE(os.SyncsMet());
}

TEST_F(FileTest, FlushTogetherReportsEachFilesOwnOutcome) {
  struct Case {
    const char* failing;  // the file whose fsync fails ("": none)
    bool firstFails;
    bool secondFails;
  };
  for (const Case& c : {Case{"", false, false}, Case{"/first", true, false},
                        Case{"/second", false, true}}) {
    SCOPED_TRACE(c.failing);
    FaultyOs os;
    FXOsOverride override(os);
    // An empty fsyncFailsFor matches every file, so the case without a failure has to clear the
    // errno as well, or both syncs would fail.
    os.fsyncErrno = c.failing[0] != '\0' ? EIO : 0;
    os.fsyncFailsFor = c.failing;
    CZuFile first, second;
    OpenOk(first, "first", "w");
    OpenOk(second, "second", "w");
    CZuError firstResult, secondResult;
    CZuFile::FlushTogether(first, firstResult, second, secondResult);
    // GetErrNo gives 0 for a success, so one comparison covers both outcomes and also shows that
    // one file's EIO doesn't leak into the other's result.
    EXPECT_EQ(FXErrorUtil::GetErrNo(firstResult), c.firstFails ? EIO : 0);
    EXPECT_EQ(FXErrorUtil::GetErrNo(secondResult), c.secondFails ? EIO : 0);
  }
}

TEST_F(FileTest, OverridesNestAndRestore) {
  FaultyOs outer;
  outer.fsyncErrno = EIO;
  {
    FXOsOverride first(outer);
    FaultyOs inner;
    {
      FXOsOverride second(inner);
      EXPECT_EQ(&FXOs::Get(), &inner);
    }
    EXPECT_EQ(&FXOs::Get(), &outer);
  }
  EXPECT_NE(&FXOs::Get(), &outer);
  // The outer OS still has its EIO set, so a successful flush shows that calls no longer reach it.
  CZuFile file;
  OpenOk(file, "n", "w");
  EXPECT_FALSE(file.Flush().IsError());
}

TEST_F(FileTest, DeleteAndTimes) {
  MakeFile("d", "x");
  int64_t ctime = 0, mtime = 0, atime = 0;
  ASSERT_FALSE(CZuFile::GetTimes(At("d"), ctime, mtime, atime).IsError());
  EXPECT_GT(ctime, 0);
  EXPECT_GT(mtime, 0);
  EXPECT_GT(atime, 0);

  // The second argument decides how a missing file is treated: with false it is an error with
  // ENOENT (2), with true the delete counts as done.
  EXPECT_FALSE(CZuFile::Delete(At("d"), false).IsError());
  EXPECT_FALSE(There("d"));
  CZuError missing = CZuFile::Delete(At("d"), false);
  EXPECT_EQ(FXErrorUtil::GetErrNo(missing), 2);
  EXPECT_FALSE(CZuFile::Delete(At("d"), true).IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuFile::GetTimes(At("d"), ctime, mtime, atime)), 2);
}

}  // namespace
