// Names beyond ASCII on media, in a process that never takes a locale (as
// the host): a UTF-8 name is a UTF-8 pax name and a name of other bytes keeps
// its bytes; GNU tar lists and extracts each as it was, and a restore and a
// copy into a later archive file find each by its bytes.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "foundation/directory.h"
#include "media_fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/wait_until.h"

namespace {

using mediatest::MediaFixture;

// Accented, German, CJK and 4-byte (emoji) names, one that is not UTF-8 and
// a plain one.
const std::vector<std::string> kNames = {
    "donn\xC3\xA9"
    "es.sql",
    "Kundendaten_\xC3\x9F.bak",
    "\xE7\xB4\xA2\xE5\xBC\x95\xE6\x97\xA5\xE5\xBF\x97.log",
    "\xF0\x9F\x93\xA6\xF0\x9F\x97\x84.idx",
    "latin1_caf\xE9_\xFF.log",
    "plain.log",
};
// A folder of such a name, as a database's.
const std::string kDatabase = "Kundendaten_\xC3\x9F";

class NamesOnMediaTest : public MediaFixture {
 protected:
  // Runs GNU tar with names written as their bytes; its exit status, its
  // stdout lines sorted and its stderr text.
  int Tar(const std::vector<std::string>& args, std::vector<std::string>& lines,
          std::string& errors) {
    std::vector<std::string> argv = {"/usr/bin/tar", "--quoting-style=literal"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess tar;
    std::string error;
    EXPECT_TRUE(tar.Start(argv, Root() + "/tar.err", error)) << error;
    std::string line;
    tar.WaitForLine("\x01", line, testsupport::kWaitGuard);
    int status = -1;
    EXPECT_TRUE(tar.WaitForExit(status, testsupport::kWaitGuard)) << "tar did not end";
    lines = tar.Lines();
    std::sort(lines.begin(), lines.end());
    errors = ReadFile(Root() + "/tar.err");
    return status;
  }

  // Checks that GNU tar lists exactly entries in the media file and that
  // what it extracts is byte-identical to contents (entry -> bytes).
  void ExpectTarListsAndExtracts(uint64_t afileId,
                                 const std::map<std::string, std::string>& contents) {
    std::vector<std::string> listed;
    std::string errors;
    ASSERT_EQ(Tar({"-tf", MediaFile(afileId)}, listed, errors), 0) << errors;
    std::vector<std::string> expected;
    for (const auto& [entry, bytes] : contents) expected.push_back(entry);
    EXPECT_EQ(listed, expected);

    const std::string out = Root() + "/extracted-" + std::to_string(afileId);
    ASSERT_FALSE(CZuDirectory::Create(out, true).IsError());
    std::vector<std::string> none;
    ASSERT_EQ(Tar({"-xf", MediaFile(afileId), "-C", out}, none, errors), 0) << errors;
    for (const auto& [entry, bytes] : contents) {
      SCOPED_TRACE(entry);
      ASSERT_TRUE(Exists(out + "/" + entry)) << "extracted under its own bytes";
      EXPECT_TRUE(ReadFile(out + "/" + entry) == bytes) << "same bytes";
    }
  }
};

TEST_F(NamesOnMediaTest, CacheItemsOfEveryNameAreListedExtractedRestoredAndCopied) {
  // Job logs and a checkpoint's index files of a database of such a name.
  std::map<std::string, std::string> contents;
  std::vector<std::string> relatives;
  for (const std::string& name : kNames) {
    for (const std::string& folder :
         {"JobLogs/bs/" + kDatabase + "/J4711/", "IdxDb/bs/" + kDatabase + "/"}) {
      const std::string relative = folder + name;
      contents[relative] = WriteCacheFile(relative, 1000 + name.size());
      relatives.push_back(relative);
    }
  }
  int closed = -1;
  const uint64_t id = Archive(relatives, closed);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(closed, 0) << "every name on media, none failing the others";
  ExpectTarListsAndExtracts(id, contents);

  ASSERT_FALSE(CZuDirectory::Remove(CachePath("JobLogs"), true, true).IsError());
  ASSERT_FALSE(CZuDirectory::Remove(CachePath("IdxDb"), true, true).IsError());
  ASSERT_EQ(Restore(id, {"JobLogs/bs/" + kDatabase, "IdxDb/bs/" + kDatabase}), 1);
  for (const auto& [relative, bytes] : contents) {
    SCOPED_TRACE(relative);
    EXPECT_TRUE(ReadFile(CachePath(relative)) == bytes) << "restored under its own bytes";
  }

  // A later archive file copies the earlier one's items by their names.
  TXArchive copy(nullptr, false, nullptr);
  copy.SetJobID(4712);
  copy.SetArchiveFileName("IdxLogs_V1");
  ArchFileOffsets offsets;
  ASSERT_EQ(copy.AllocateArchiveFileId(0, offsets), 0);
  ASSERT_EQ(copy.AddItemsOf(id, ""), 0);
  ASSERT_EQ(copy.CloseArchiveFile(), 0);
  ExpectTarListsAndExtracts(copy.GetArchiveFileId(), contents);
}

TEST_F(NamesOnMediaTest, SweptFilesOfEveryNameAreListedAndExtracted) {
  // An agent's dumps in a database's folder of a mount path, kept by their
  // full paths.
  const std::string root = Root() + "/mount";
  const std::string folder = root + "/" + kDatabase;
  ASSERT_FALSE(CZuDirectory::Create(folder, true).IsError());
  TXArchive archive(nullptr, false, nullptr);
  archive.SetJobID(4711);
  archive.SetArchiveFileName("DBLOGBACKUP");
  ArchFileOffsets offsets;
  ASSERT_EQ(archive.AllocateArchiveFileId(0, offsets), 0);
  std::map<std::string, std::string> contents;
  for (const std::string& name : kNames) {
    const std::string path = folder + "/" + name;
    const std::string bytes = "dump of " + name + "\n";
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(archive.AddSweptItem(root, path), 0) << name;
    contents[path.substr(1)] = bytes;
  }
  ASSERT_EQ(archive.CloseArchiveFile(), 0);
  ExpectTarListsAndExtracts(archive.GetArchiveFileId(), contents);
}

}  // namespace
