// lm-sim-requester's listing of a 7z archive the service's archiver made
// (--list, as it lists one it received): every entry's data is read in
// order, nothing left to libarchive's skip, so a whole archive lists every
// entry, the links among and after the files included, and exits 0, while
// an archive whose packed data is damaged fails the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "collect_fixture.h"
#include "sevenzip/c7zip.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tool_run.h"

namespace collecttest {
namespace {

namespace fs = std::filesystem;

class RequesterListingTest : public ::testing::Test {
 protected:
  // db1/ with files of data that does not compress, a link between them and
  // one after them, archived as the collections do; the archive's path.
  std::string MakeArchive() {
    const fs::path source = fs::path(dir_.Path()) / "db1";
    fs::create_directories(source / "sub");
    std::ofstream(source / "a.al", std::ios::binary) << Noise(300 * 1024, 1);
    fs::create_symlink("a.al", source / "b-link");
    std::ofstream(source / "sub" / "c.al", std::ios::binary) << Noise(200 * 1024, 2);
    std::ofstream(source / "sub" / "d.al", std::ios::binary) << Noise(100 * 1024, 3);
    fs::create_symlink("d.al", source / "sub" / "z-link");
    const std::string archive = dir_.Join("db1.7z");
    C7zip zip("/nonexistent-home", 2);
    zip.SetCompressionLevel(C7zip::kLevelFast);
    EXPECT_FALSE(zip.Initialize().IsError());
    std::map<std::wstring, std::wstring> notAdded;
    EXPECT_FALSE(zip.AddFilesToArchive(archive, {source.string()}, notAdded).IsError());
    EXPECT_TRUE(notAdded.empty());
    return archive;
  }
  // lm-sim-requester --list archive: its exit status, its stdout lines in
  // lines, its stderr in error.
  int List(const std::string& archive, Lines& lines, std::string& error) {
    const std::string errors = dir_.Join("list.err");
    const int status = testsupport::RunTool({LM_SIM_REQUESTER, "--list", archive}, errors, &lines);
    std::ifstream in(errors);
    error.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return status;
  }

  testsupport::TempDir dir_{"lm-requester-listing-"};
};

TEST_F(RequesterListingTest, AWholeArchiveListsEveryEntry) {
  Lines lines;
  std::string error;
  ASSERT_EQ(List(MakeArchive(), lines, error), 0) << error;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"entry d db1/", "entry d db1/sub/", "entry f db1/a.al",
                          "entry f db1/sub/c.al", "entry f db1/sub/d.al", "entry l db1/b-link",
                          "entry l db1/sub/z-link"}));
}

TEST_F(RequesterListingTest, DamagedPackedDataFailsTheListing) {
  const std::string archive = MakeArchive();
  {
    // The packed streams follow the 32-byte start header; the middle of the
    // file is in them.
    std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff middle = file.tellg() / 2;
    file.seekg(middle);
    const char byte = static_cast<char>(file.get());
    file.seekp(middle);
    file.put(static_cast<char>(byte ^ 0x5a));
  }
  Lines lines;
  std::string error;
  EXPECT_EQ(List(archive, lines, error), 1) << "listed a damaged archive:\n"
                                            << testing::PrintToString(lines);
  EXPECT_NE(error.find("lm-sim-requester: "), std::string::npos) << error;
}

// The 32-byte start header: signature (0-5), version (6-7), its own CRC
// (8-11) over the next header's offset (12-19), size (20-27) and CRC
// (28-31). A flipped byte anywhere in it fails the listing, whether or not
// the header it points to still happens to read.
TEST_F(RequesterListingTest, ADamagedStartHeaderFailsTheListing) {
  const struct {
    const char* name;
    std::streamoff at;
  } cases[] = {
      {"its CRC", 10},
      {"the next header's offset", 12},
      {"the next header's size", 20},
      {"the next header's CRC", 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = MakeArchive();
    {
      std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(c.at);
      const char byte = static_cast<char>(file.get());
      file.seekp(c.at);
      file.put(static_cast<char>(byte ^ 0x01));
    }
    Lines lines;
    std::string error;
    EXPECT_EQ(List(archive, lines, error), 1) << "listed:\n" << testing::PrintToString(lines);
    EXPECT_NE(error.find("lm-sim-requester: "), std::string::npos) << error;
    std::filesystem::remove_all(dir_.Join("db1"));
  }
}

}  // namespace
}  // namespace collecttest
