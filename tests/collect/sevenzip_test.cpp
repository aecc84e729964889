// The 7z archiver: what goes in is read back with libarchive (names, bytes,
// empty folders and files, links kept as links), a source that could not be
// stored completely is reported, and the archive appears only complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive_listing.h"
#include "foundation/os.h"
#include "sevenzip/c7zip.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tool_run.h"

namespace collecttest {
namespace {

namespace fs = std::filesystem;
using NotAdded = std::map<std::wstring, std::wstring>;

// Fails opens of one path (EACCES) or writes of every file (ENOSPC).
class BrokenOs : public FXPosixOs {
 public:
  // Compared as an exact string, so a test gives the full path here; left empty, it matches no
  // open of a real file.
  std::string unreadable;
  bool diskFull = false;
  int Open(const char* path, int flags, mode_t mode) override {
    // Fails the POSIX way, -1 with errno set, so the code above sees an ordinary refused open;
    // opens of other paths go on to the real system.
    if (path == unreadable) {
      errno = EACCES;
      return -1;
    }
    return FXPosixOs::Open(path, flags, mode);
  }
  // The descriptor is not looked at, so with diskFull set the archive and its temporary fail
  // alike, from the first write on.
  ssize_t Write(int fd, const void* buffer, size_t len) override {
    if (diskFull) {
      errno = ENOSPC;
      return -1;
    }
    return FXPosixOs::Write(fd, buffer, len);
  }
};

// Keeps sources and archives below one temporary folder. Write lays out the sources, Archive packs
// them, ReadBack lists the result by name, and OutFolder shows what lies beside it. Names given to
// these helpers are relative to that folder.
class SevenZipTest : public ::testing::Test {
 protected:
  // Missing parent folders are made first. The stream is a temporary that closes at the end of its
  // statement, so the bytes are in the file before the archiver opens it. It does not go through
  // FXPosixOs, so a BrokenOs in force does not touch it.
  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = fs::path(dir_.Path()) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string Path(const std::string& relative) const { return dir_.Join(relative); }
  // Runs the order the archiver needs: level, Initialize, then the add. An error from Initialize
  // is returned before any source is looked at. notAdded is not cleared here, so a caller that
  // compares it starts with an empty map.
  CZuError Archive(const std::vector<std::string>& relatives, NotAdded& notAdded,
                   const std::string& archive = "out/a.7z") {
    // Made before the run so that OutFolder can list the folder even after a failed run; the
    // directory iterator throws on a folder that does not exist.
    fs::create_directories(fs::path(Path(archive)).parent_path());
    std::vector<std::string> sources;
    for (const std::string& r : relatives) sources.push_back(Path(r));
    // The first argument names a path that is not there, so a run that succeeds shows it is not
    // needed for archiving. The 2 selects 7z; the last part of AnArchiveAppearsOnlyComplete passes
    // 1 and expects a refusal.
    C7zip zip("/nonexistent-home", 2);
    zip.SetCompressionLevel(C7zip::kLevelFast);
    CZuError err = zip.Initialize();
    if (err.IsError()) return err;
    return zip.AddFilesToArchive(Path(archive), sources, notAdded);
  }
  std::map<std::string, ArchivedEntry> ReadBack(const std::string& archive = "out/a.7z") {
    std::map<std::string, ArchivedEntry> entries;
    std::string error;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile
    // in a function that returns one. After a failed read the caller gets whatever entries were
    // filled in.
    EXPECT_TRUE(ReadArchive(Path(archive), entries, error)) << error;
    return entries;
  }
  // Lists one level, in no fixed order. The callers compare with a single name, so the order does
  // not matter to them.
  std::vector<std::string> OutFolder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Path("out"))) names.push_back(e.path().filename());
    return names;
  }

  testsupport::TempDir dir_{"sevenzip"};
};

TEST_F(SevenZipTest, TwoFoldersReadBackWithNamesBytesEmptiesAndLinks) {
  std::string big(300000, 'x');
  // Every seventh byte becomes a letter: offset 0 gives 'a', 7 gives 'h', 28 gives 'c' (28 % 26 is
  // 2). As 7 and 26 share no factor, all 26 letters occur, so the file is not one long run of the
  // same byte.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  Write("src/db1/file1", "first");
  Write("src/db1/sub/big", big);
  Write("src/db1/empty", "");
  fs::create_directories(Path("src/db1/emptydir"));
  // Lies outside both sources, so its text could reach the archive only through the link to it.
  Write("outside/secret", "not to be read");
  fs::create_symlink(Path("outside/secret"), Path("src/db1/link"));
  // From src/db1/sub this target leads back to that same folder, so an archiver that followed
  // links would go round in a loop.
  fs::create_symlink("../sub", Path("src/db1/sub/up"));
  Write("src/db2/only", "second");

  NotAdded notAdded;
  // The second source ends in a slash and must still be stored under its last folder name, db2.
  ASSERT_FALSE(Archive({"src/db1", "src/db2/"}, notAdded).IsError());
  EXPECT_TRUE(notAdded.empty());
  const auto entries = ReadBack();
  // The second value depends on the kind: the target for 'l', the bytes for 'f', and nothing for
  // 'd'.
  const std::map<std::string, std::pair<char, std::string>> want = {
      {"db1", {'d', ""}},
      {"db1/file1", {'f', "first"}},
      {"db1/sub", {'d', ""}},
      {"db1/sub/big", {'f', big}},
      {"db1/empty", {'f', ""}},
      {"db1/emptydir", {'d', ""}},
      {"db1/link", {'l', Path("outside/secret")}},
      {"db1/sub/up", {'l', "../sub"}},
      {"db2", {'d', ""}},
      {"db2/only", {'f', "second"}},
  };
  // With equal sizes and each wanted name found below, no further entry can hide in the archive.
  ASSERT_EQ(entries.size(), want.size());
  for (const auto& [name, kindAndValue] : want) {
    SCOPED_TRACE(name);
    ASSERT_EQ(entries.count(name), 1u);
    const ArchivedEntry& got = entries.at(name);
    EXPECT_EQ(got.kind, kindAndValue.first);
    if (got.kind == 'l') {
      EXPECT_EQ(got.target, kindAndValue.second);
      EXPECT_TRUE(got.data.empty());  // the link's target was not read
    } else {
      EXPECT_EQ(got.data, kindAndValue.second);
    }
  }
  // Only the archive is left in its folder: no temporary beside it.
  EXPECT_EQ(OutFolder(), std::vector<std::string>{"a.7z"});
}

TEST_F(SevenZipTest, SourcesThatCannotBeStoredAreReported) {
  Write("src/good/f", "good");
  Write("src/partial/readable", "r");
  Write("src/partial/unreadable", "u");
  BrokenOs os;
  os.unreadable = Path("src/partial/unreadable");
  // os is declared before the override on it and so is destroyed after it.
  FXOsOverride broken(os);
  struct Row {
    const char* what;
    std::vector<std::string> sources;
    std::vector<std::string> reported;
    std::vector<std::string> stored;
  };
  // Sources that are all missing still give a readable archive, one without entries. A folder with
  // one unreadable file is reported as the source, not as the file, while its readable rest is
  // stored. The lists are in byte order because both maps are walked in key order.
  const Row rows[] = {
      {"all missing", {"src/none1", "src/none2"}, {"src/none1", "src/none2"}, {}},
      {"one missing", {"src/none1", "src/good"}, {"src/none1"}, {"good", "good/f"}},
      {"partly unreadable",
       {"src/partial", "src/good"},
       {"src/partial"},
       {"good", "good/f", "partial", "partial/readable"}},
      {"not a plain name", {"..", "src/good"}, {".."}, {"good", "good/f"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new map for each row, so a report from the row before cannot count; the archive itself is
    // written to the same path again.
    NotAdded notAdded;
    ASSERT_FALSE(Archive(row.sources, notAdded).IsError());
    std::vector<std::string> reported;
    for (const auto& [path, reason] : notAdded) {
      EXPECT_FALSE(reason.empty());
      reported.push_back(std::string(path.begin(), path.end()));
    }
    std::vector<std::string> wantReported;
    for (const std::string& r : row.reported) wantReported.push_back(Path(r));
    EXPECT_EQ(reported, wantReported);
    std::vector<std::string> stored;
    for (const auto& [name, entry] : ReadBack()) stored.push_back(name);
    EXPECT_EQ(stored, row.stored);
  }
}

TEST_F(SevenZipTest, AnArchiveAppearsOnlyComplete) {
  Write("src/db/f", "new contents");
  // Plain text that no 7z reader accepts, so a successful read-back proves the file was replaced.
  Write("out/a.7z", "an old archive");
  NotAdded notAdded;
  // An existing file is replaced by the new archive.
  ASSERT_FALSE(Archive({"src/db"}, notAdded).IsError());
  EXPECT_EQ(ReadBack().at("db/f").data, "new contents");

  // A write that fails leaves the earlier file and no temporary.
  Write("out/a.7z", "an old archive");
  {
    // The block ends the override before the archivers further down run.
    BrokenOs os;
    os.diskFull = true;
    FXOsOverride broken(os);
    EXPECT_TRUE(Archive({"src/db"}, notAdded).IsError());
  }
  std::ifstream in(Path("out/a.7z"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an old archive");
  EXPECT_EQ(OutFolder(), std::vector<std::string>{"a.7z"});

  // Nothing is made before Initialize, nor for another format.
  C7zip notReady("", 2);
  // The paths and the source are good here, so the missing Initialize is what makes the add fail.
  EXPECT_TRUE(notReady.AddFilesToArchive(Path("out/b.7z"), {Path("src/db")}, notAdded).IsError());
  C7zip zipFormat("", 1);
  EXPECT_TRUE(zipFormat.Initialize().IsError());
  EXPECT_FALSE(fs::exists(Path("out/b.7z")));
}

// A database folder of a name beyond ASCII, in a process that never takes a
// locale (as the host): 7-Zip tests the archive and extracts every UTF-8
// name with its bytes; a name that is not UTF-8 (7z names are Unicode) is
// left out alone and its source reported.
TEST_F(SevenZipTest, NamesBeyondAsciiAreKeptAndANameThatIsNotUtf8IsLeftOutAlone) {
  const std::string db = "Kundendaten_\xC3\x9F";
  // The names hold UTF-8 sequences of two, three and four bytes. The first is split into two
  // literals because a hex escape takes all the hex digits that follow, and the 'e' of "es" would
  // be read as part of it.
  const std::vector<std::string> kept = {
      db + "/donn\xC3\xA9" "es.idx",
      db + "/\xE7\xB4\xA2\xE5\xBC\x95/\xE6\x97\xA5\xE5\xBF\x97.log",
      db + "/\xF0\x9F\x93\xA6.dat",
      db + "/plain",
  };
  for (const std::string& name : kept) Write("src/" + name, "bytes of " + name);
  // E9 opens a three-byte UTF-8 sequence, but a full stop follows in place of a continuation byte,
  // so the name is not valid UTF-8.
  Write("src/" + db + "/caf\xE9.log", "not UTF-8");
  Write("src/other/f", "other");

  NotAdded notAdded;
  ASSERT_FALSE(Archive({"src/" + db, "src/other"}, notAdded).IsError());
  ASSERT_EQ(notAdded.size(), 1u);
  const std::wstring source = notAdded.begin()->first;
  // Narrowing each wide character gives the path's bytes back, so the key holds one byte per
  // character and not decoded text: C3 9F stays two units.
  EXPECT_EQ(std::string(source.begin(), source.end()), Path("src/" + db));
  const std::wstring reason = notAdded.begin()->second;
  EXPECT_NE(std::string(reason.begin(), reason.end()).find("Not a UTF-8 name"), std::string::npos);

  const std::string sevenZip = LM_SEVEN_ZIP_PROGRAM;
  const std::string errors = Path("7zz.err");
  std::vector<std::string> out;
  // The locale is set through env for the child alone, so this process stays without one. 7-Zip
  // exits with 0 when it has neither errors nor warnings.
  ASSERT_EQ(testsupport::RunTool({"/usr/bin/env", "LC_ALL=C.UTF-8", sevenZip, "t", Path("out/a.7z")},
                                 errors, &out),
            0)
      << ::testing::PrintToString(out);
  // The x command keeps the folder paths, and -o takes its folder without a space between.
  ASSERT_EQ(testsupport::RunTool({"/usr/bin/env", "LC_ALL=C.UTF-8", sevenZip, "x",
                                  "-o" + Path("x"), Path("out/a.7z")},
                                 errors, &out),
            0)
      << ::testing::PrintToString(out);
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(Path("x")))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), Path("x")).string());
  // Directory order is not fixed, so both lists are sorted before they are compared.
  std::sort(files.begin(), files.end());
  std::vector<std::string> want = kept;
  want.push_back("other/f");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want) << "every UTF-8 name with its own bytes, the other left out";
  // Each file holds its own name, so contents stored under the wrong name would show.
  for (const std::string& name : kept) {
    std::ifstream in(Path("x/" + name), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes of " + name) << name;
  }
}

// The compressor's temporary lies in the archive's own folder: a system
// temporary folder that cannot take a file changes nothing, and the
// process's TMPDIR is as it was afterwards.
TEST_F(SevenZipTest, TheCompressorsTemporaryLiesBesideTheArchive) {
  Write("src/db/f", std::string(300000, 'x'));
  const char* saved = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. An unset variable and an
  // empty one both give "" here, so saved itself decides below which of them is restored.
  const std::string savedValue = saved != nullptr ? saved : "";
  const std::string unusable = Path("no-such-folder");
  ASSERT_EQ(::setenv("TMPDIR", unusable.c_str(), 1), 0);
  NotAdded notAdded;
  // The result is kept and checked only after TMPDIR is restored; a fatal assertion here would
  // leave the test at once and pass the unusable folder on to later tests.
  const CZuError err = Archive({"src/db"}, notAdded);
  const char* after = std::getenv("TMPDIR");
  const std::string afterValue = after != nullptr ? after : "";
  if (saved != nullptr)
    (void)::setenv("TMPDIR", savedValue.c_str(), 1);
  else
    (void)::unsetenv("TMPDIR");
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(afterValue, unusable);
  EXPECT_EQ(ReadBack().at("db/f").data, std::string(300000, 'x'));
  EXPECT_EQ(OutFolder(), std::vector<std::string>{"a.7z"});
}

}  // namespace
}  // namespace collecttest
