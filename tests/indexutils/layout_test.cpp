// The index cache layout: paths named for another machine translate to the
// directories the local getters give, and no name from a peer leads out of
// the cache.
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "indexutils/host_name.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/set_data_layout.h"
#include "indexutils/stream_ids.h"
#include "testsupport/publication_log.h"

namespace indexutils_test {
namespace {

class LayoutTest : public CacheFixture {};

TEST_F(LayoutTest, MacroPathTranslatesToTheJobAndComponentDirectories) {
  // The rows cover a named and an empty client, several flags, names with blanks and dots, and the
  // largest 64-bit job number. MakeStream stores that number as int64 -1, so it must come back
  // unsigned to give the same folder name.
  const StreamNames cases[] = {
      {"client1", 2, "bs", 42, 0, "db", "stream", "second", "third"},
      {"", 7, "set with blanks", 0, 0x2000, "db.v2", "s-1", "2", "0"},
      {"otherClient", 2, "bs", 18446744073709551615ull, 0x800, "db", "stream", "a", "b"},
      // A database without stream: its job-commit folder.
      {"client1", 2, "bs", 5, 0, "db", "", "", ""},
  };
  for (const StreamNames& c : cases) {
    SCOPED_TRACE(c.backupSet + "/" + std::to_string(c.jobId) + "/" + c.stream);
    const std::string remote = I2::MakeLogDirPath("%IDXCHE%", c.hubgroupId, c.backupSet, c.jobId,
                                                  c.flags, c.db, c.stream, c.secondId, c.thirdId);
    std::string translated;
    ASSERT_FALSE(
        I2::Utils::TranslateIndexCacheNetworkMacro(remote, c.client, translated).IsError());

    std::string expected;
    // GetJobLogDir ends at the job level, and the remaining names are appended by hand. The fourth
    // row has just a db, so its path ends in JobLogs/2/bs/5/db with no empty levels.
    ASSERT_FALSE(Dirs()
                     .GetJobLogDir(c.client, c.hubgroupId, c.backupSet, c.jobId, expected, c.flags)
                     .IsError());
    // rfind with position 0 is a prefix test. Even a path for otherClient must lie in this
    // machine's cache.
    EXPECT_EQ(expected.rfind(CacheRoot() + "/", 0), 0u) << expected;
    for (const std::string* name : {&c.db, &c.stream, &c.secondId, &c.thirdId}) {
      if (!name->empty()) expected += "/" + *name;
    }
    EXPECT_EQ(translated, expected);

    // The same names now travel as a message. This getter must reach the same directory as the
    // translated path and also create it.
    Indexing::StreamInfo info = MakeStream(c);
    std::string componentDir;
    ASSERT_FALSE(Dirs().GetStreamComponentLogDir(&info, componentDir).IsError());
    EXPECT_EQ(componentDir, expected);
    EXPECT_TRUE(CZuPath::IsDirectory(componentDir));
  }
}

TEST_F(LayoutTest, ASecondLogPartHasItsOwnSiblingDirectoryNamedByItsJob) {
  std::string first, second;
  ASSERT_FALSE(Dirs().GetJobLogDir("", 2, "bs", 42, first, 0x1).IsError());
  // The two calls differ in the bit 0x800, which turns 42 into 42_2; the bit 0x1 leaves the name
  // alone. MakeLogDirPath must apply the same suffix, or a peer's path would point at the other
  // part's folder.
  ASSERT_FALSE(Dirs().GetJobLogDir("", 2, "bs", 42, second, 0x801).IsError());
  EXPECT_EQ(first, CacheRoot() + "/JobLogs/2/bs/42");
  EXPECT_EQ(second, CacheRoot() + "/JobLogs/2/bs/42_2");
  EXPECT_EQ(I2::MakeLogDirPath("%IDXCHE%", 2, "bs", 42, 0x800, "db", "", "", ""),
            "%IDXCHE%/JobLogs/2/bs/42_2/db");
}

TEST_F(LayoutTest, StreamLogDirHoldsTheComponentDirectories) {
  Indexing::StreamInfo info = MakeStream({"", 2, "bs", 9, 0, "db", "stream", "a", "b"});
  std::string streamDir;
  std::string componentDir;
  ASSERT_FALSE(Dirs().GetStreamLogDir(&info, streamDir).IsError());
  // GetStreamLogDir names the folder without making it. The step check below relies on this, since
  // a folder that already exists would give no mkdir.
  EXPECT_FALSE(CZuPath::Exists(streamDir));
  PublicationLog os;
  {
    // The override ends with this block, so the log holds the steps of the one call inside it.
    FXOsOverride seam(os);
    ASSERT_FALSE(Dirs().GetStreamComponentLogDir(&info, componentDir).IsError());
  }
  EXPECT_EQ(componentDir, streamDir + "/a/b");
  // Each new level's entry is synced in its parent, so the logs and commit
  // files published into it later outlive a crash with it.
  std::vector<std::string> expected;
  std::string made, parent = ".";
  // Paths are relative to the cache root, written as ".". The list begins mkdir JobLogs, fsync .,
  // mkdir JobLogs/2, fsync JobLogs, and reaches sixteen steps for eight levels. Syncing a parent
  // before its child exists would break the order.
  for (const char* level : {"JobLogs", "2", "bs", "9", "db", "stream", "a", "b"}) {
    made += (made.empty() ? "" : "/") + std::string(level);
    expected.insert(expected.end(), {"mkdir " + made, "fsync " + parent});
    parent = made;
  }
  EXPECT_EQ(os.FolderSteps(CacheRoot()), expected);
}

TEST_F(LayoutTest, NamesThatCouldLeaveTheirFolderAreRefused) {
  // The length is passed explicitly because a plain literal would end at the zero byte and become
  // the acceptable name "a".
  const std::string nul("a\0b", 3);
  // Each row spoils one name and leaves the others acceptable, so a refusal points to the check
  // for that name.
  const StreamNames cases[] = {
      {"..", 2, "bs", 1, 0, "db", "s", "a", "b"},
      {"a/b", 2, "bs", 1, 0, "db", "s", "a", "b"},
      {"", 2, "..", 1, 0, "db", "s", "a", "b"},
      {"", 2, "", 1, 0, "db", "s", "a", "b"},
      {"", 2, "x/../../..", 1, 0, "db", "s", "a", "b"},
      {"", 2, nul, 1, 0, "db", "s", "a", "b"},
      {"", 2, "bs", 1, 0, "..", "s", "a", "b"},
      {"", 2, "bs", 1, 0, "", "s", "a", "b"},
      {"", 2, "bs", 1, 0, "db", "/etc", "a", "b"},
      {"", 2, "bs", 1, 0, "db", "s", ".", "b"},
      {"", 2, "bs", 1, 0, "db", "s", "a", "../../../x"},
      {"", 2, "bs", 1, 0, "db", "s", nul, "b"},
      {"", 2, "bs", 1, 0, "db", "", "a", "b"},  // identifiers without a stream
      {"", 2, "bs", 1, 0, "db", "s", "", "b"},
  };
  for (const StreamNames& c : cases) {
    SCOPED_TRACE(c.client + "|" + c.backupSet + "|" + c.db + "|" + c.stream + "|" + c.secondId +
                 "|" + c.thirdId);
    Indexing::StreamInfo info = MakeStream(c);
    // The preset text shows that a refused call leaves the output argument unchanged.
    std::string dir = "untouched";
    CZuError err = Dirs().GetStreamComponentLogDir(&info, dir);
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22) << err.AsString();
    EXPECT_EQ(dir, "untouched");
  }
  // Nothing was made beside the cache root.
  EXPECT_FALSE(CZuPath::Exists(Root() + "/x"));
  EXPECT_FALSE(CZuPath::Exists(MachineDir() + "/IndexCache/JobLogs/2/bs/1/db/s/a/x"));
}

TEST_F(LayoutTest, StreamWithoutDatabaseIdentityIsRefused) {
  // With all three database names empty, MakeStream adds no nested message. This tests a missing
  // identity, unlike the row above with an empty db beside two identifiers.
  Indexing::StreamInfo info = MakeStream({"", 2, "bs", 1, 0, "", "s", "", ""});
  std::string dir;
  EXPECT_EQ(FXErrorUtil::GetErrNo(Dirs().GetStreamComponentLogDir(&info, dir)), 22);
  EXPECT_EQ(FXErrorUtil::GetErrNo(Dirs().GetStreamComponentLogDir(nullptr, dir)), 22);
}

TEST_F(LayoutTest, TranslationStaysInsideThisMachinesCache) {
  const std::string root = CacheRoot();
  struct Case {
    std::string path;
    std::string client;
    bool accepted;
  };
  // Accepted are the bare macro, a path below it and an absolute path already below the root. The
  // match has to end at a slash: "%IDXCHE%x" and the root followed by X share the leading text but
  // name something else. Dot parts, doubled slashes and a trailing slash are refused rather than
  // tidied up.
  const Case cases[] = {
      {"%IDXCHE%", "", true},
      {"%IDXCHE%/JobLogs/2/bs/1/db", "client1", true},
      {root + "/JobLogs/2/bs/1/db", "", true},
      {"%IDXCHE%/JobLogs/2/bs/1/db", "../client2", false},
      {"%IDXCHE%/JobLogs/2/bs/1/db", "a/b", false},
      {"%IDXCHE%/../client2/IndexCache", "", false},
      {"%IDXCHE%/JobLogs/../../../etc", "", false},
      {"%IDXCHE%/JobLogs/./x", "", false},
      {"%IDXCHE%//x", "", false},
      {"%IDXCHE%/x/", "", false},
      {"%IDXCHE%x", "", false},
      {"%IDXCHE%/" + std::string("a\0b", 3), "", false},
      {"/etc/passwd", "", false},
      {root + "/../escape", "", false},
      {root + "X/JobLogs", "", false},
      {"", "", false},
      {"JobLogs/2/bs", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " for [" + c.client + "]");
    std::string translated = "untouched";
    CZuError err = I2::Utils::TranslateIndexCacheNetworkMacro(c.path, c.client, translated);
    if (c.accepted) {
      ASSERT_FALSE(err.IsError()) << err.AsString();
      EXPECT_EQ(translated.rfind(root, 0), 0u);
    } else {
      EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
      EXPECT_EQ(translated, "untouched");
    }
  }
}

TEST_F(LayoutTest, CacheFoldersLieInThisMachinesFolder) {
  std::string location;
  std::string liveLogs;
  std::string indexDir;
  ASSERT_FALSE(Dirs().GetIndexCacheLocation(1, location).IsError());
  EXPECT_EQ(location, CacheRoot());
  EXPECT_TRUE(CZuPath::IsDirectory(location + "/" + I2::TEMP_DIR));
  ASSERT_FALSE(Dirs().GetLiveLogsDir("", liveLogs).IsError());
  EXPECT_EQ(CZuPath::GetParent(liveLogs), location);
  EXPECT_TRUE(CZuPath::IsDirectory(liveLogs));
  ASSERT_FALSE(Dirs().GetIndexDir("", 1, indexDir).IsError());
  EXPECT_EQ(indexDir.rfind(location + "/", 0), 0u);
  // A client name that is a path step is refused by the getter and by Initialize itself, so it
  // can't become the manager's own client.
  EXPECT_TRUE(Dirs().GetLiveLogsDir("..", liveLogs).IsError());
  EXPECT_TRUE(Dirs().Initialize("../elsewhere", 1).IsError());

  struct Folder {
    // The three getters share one signature, so a member pointer runs the same accepted and
    // refused calls on each of them.
    CZuError (I2::IndexDirManager::*get)(const std::string&, std::string&);
    std::string name;
  };
  const Folder folders[] = {{&I2::IndexDirManager::GetLogDir, "JobLogs"},
                            {&I2::IndexDirManager::GetReportsDir, "Reports"},
                            {&I2::IndexDirManager::GetMaintenanceDir, "Maintenance"}};
  for (const Folder& f : folders) {
    std::string dir = "untouched";
    ASSERT_FALSE((Dirs().*f.get)("", dir).IsError());
    EXPECT_EQ(dir, location + "/" + f.name);
    // The successful call has overwritten dir, so the marker is set again before the refused one.
    dir = "untouched";
    EXPECT_EQ(FXErrorUtil::GetErrNo((Dirs().*f.get)("../x", dir)), 22);
    EXPECT_EQ(dir, "untouched");
  }
  std::string temp;
  ASSERT_FALSE(Dirs().GetIndexTempDir("", 1, temp, true).IsError());
  EXPECT_EQ(temp, location + "/" + I2::TEMP_DIR);
}

TEST_F(LayoutTest, HostNamesAreTheClientNamesOfTheSitesMachines) {
  std::string host;
  // Null and an empty string both mean this machine, and its own name gives the same answer.
  ASSERT_FALSE(I2::Utils::getMyHostName(nullptr, true, false, host).IsError());
  EXPECT_EQ(host, PlatformSite::ClientName());
  ASSERT_FALSE(I2::Utils::getMyHostName("", false, true, host).IsError());
  EXPECT_EQ(host, PlatformSite::ClientName());
  ASSERT_FALSE(I2::Utils::getMyHostName(PlatformSite::ClientName().c_str(), false, true, host)
                   .IsError());
  // A well-formed name that no machine of the site bears is refused just like the two path-like
  // ones.
  for (const char* unknown : {"nosuchmachine", "..", "a/b"}) {
    host = "untouched";
    EXPECT_TRUE(I2::Utils::getMyHostName(unknown, false, true, host).IsError()) << unknown;
    EXPECT_EQ(host, "untouched");
  }
}

// What the collector packs reads back as the cleanup's items, and paths of
// no layout read as nothing.
TEST(SetDataLayoutTest, FoldersTheCollectorPacksReadBackAsTheirNames) {
  const std::string reports = I2::SetDataLayout::SetFolder("/c/Reports", 2, "bs1");
  EXPECT_EQ(reports, "/c/Reports/2/bs1");
  // The largest job number shows that it is printed unsigned; through a signed type it would read
  // -1.
  EXPECT_EQ(I2::SetDataLayout::ArchiveName(18446744073709551615ull, "bs1"),
            "18446744073709551615-bs1.7z");
  I2::SetDataLayout::SetDataPath read;
  ASSERT_TRUE(I2::SetDataLayout::ReadReportFolder(reports + "/77", read));
  EXPECT_EQ(read.installation, "2");
  EXPECT_EQ(read.backupSet, "bs1");
  EXPECT_EQ(read.job, "77");
  // A maintenance folder has no job level. read still holds job "77" from the report, so the empty
  // job below proves that the reader clears it.
  ASSERT_TRUE(I2::SetDataLayout::ReadMaintenanceEntry(
      I2::SetDataLayout::SetFolder("/c/Maintenance", 2, "bs1"), read));
  EXPECT_EQ(read.backupSet, "bs1");
  EXPECT_EQ(read.job, "");
  struct Row {
    const char* path;
    bool report;
  };
  // Counted from the end, "/c/Reports/bs1/77" has Reports where the installation number belongs,
  // and "x2" is no number either. The other rows are too short or contain a dot part.
  const Row strays[] = {{"/c/Reports/bs1/77", true},   {"/c/Reports/x2/bs1/77", true},
                        {"77", true},                  {"/c/Maintenance/bs1", false},
                        {"/c/Maintenance/../bs1", false}, {"bs1", false}};
  for (const Row& row : strays) {
    SCOPED_TRACE(row.path);
    I2::SetDataLayout::SetDataPath untouched{"i", "s", "j"};
    EXPECT_FALSE(row.report ? I2::SetDataLayout::ReadReportFolder(row.path, untouched)
                            : I2::SetDataLayout::ReadMaintenanceEntry(row.path, untouched));
    EXPECT_EQ(untouched.backupSet, "s");
  }
}

TEST(StreamIdTest, ComponentNamesRoundTripThroughBothTextForms) {
  struct Case {
    std::string stream, second, third;
  };
  // Blanks and a dot inside a name survive the round trip; a name that is just "." is refused in
  // the next test.
  const Case cases[] = {{"stream", "second", "third"}, {"s 1", "0", "x.y"}, {"a", "b", "c"}};
  for (const Case& c : cases) {
    std::string stream, second, third;
    ASSERT_FALSE(I2::Utils::DeMangleStreamId(I2::Utils::MangleStreamId(c.stream, c.second, c.third),
                                             stream, second, third)
                     .IsError());
    EXPECT_EQ(stream + "|" + second + "|" + third, c.stream + "|" + c.second + "|" + c.third);

    // The walker's form: stream folder, "*", view component id.
    const std::string viewComponent = c.second + "*" + c.third;
    ASSERT_FALSE(I2::Utils::DeMangleViewComponentId(viewComponent, second, third).IsError());
    EXPECT_EQ(second + "|" + third, c.second + "|" + c.third);
    // Here the text is "stream*second*third": the view component id already contains one star, and
    // the splitter must find all three parts.
    ASSERT_FALSE(I2::Utils::DeMangleStreamId(c.stream + "*" + viewComponent, stream, second, third)
                     .IsError());
    EXPECT_EQ(stream + "|" + second + "|" + third, c.stream + "|" + c.second + "|" + c.third);
  }
}

// A stream id needs exactly two stars and three non-empty parts, none of them a dot name or
// holding a slash or zero byte. The last text passes its length so that the zero byte is kept.
TEST(StreamIdTest, SplittersRefuseTextsWithoutThreeSafeParts) {
  const std::string streamIds[] = {
      "databaseName",
      "",
      "a*b",
      "a*b*c*d",
      "a**c",
      "*b*c",
      "a*b*",
      "..*b*c",
      "a*.*c",
      "s*a/b*c",
      std::string("s*a\0b*c", 7),
  };
  for (const std::string& id : streamIds) {
    std::string stream = "s", second = "a", third = "b";
    EXPECT_EQ(FXErrorUtil::GetErrNo(I2::Utils::DeMangleStreamId(id, stream, second, third)), 22)
        << id;
    // "sab" is the three starting values joined, so a refusal after some parts were split still
    // must not change any output.
    EXPECT_EQ(stream + second + third, "sab");
  }
  // Here exactly one star is allowed: "ab" has none and "a*b*c" has two. The other texts have an
  // empty or path-like half.
  for (const char* id : {"ab", "a*b*c", "*b", "a*", "..*b", "a*/"}) {
    std::string second, third;
    EXPECT_EQ(FXErrorUtil::GetErrNo(I2::Utils::DeMangleViewComponentId(id, second, third)), 22)
        << id;
  }
}

}  // namespace
}  // namespace indexutils_test
