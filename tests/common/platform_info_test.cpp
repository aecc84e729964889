/*
 * Checks reading and writing of the registry files below a temporary site. TXPlatformInfo looks a
 * value up by section and name, first in the machine's registry and then in the site's, and leaves
 * the caller's variable alone when it has nothing usable. Files are consulted anew on each read,
 * so one object sees later changes. PlatformRegistry::SetValue changes a single line of a file,
 * refuses text that would break the line format, and leaves the old file in place when a write
 * fails.
 */
#include "appmgr/platform_info.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "appmgr/focus.h"
#include "appmgr/registry_files.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "testsupport/site_fixture.h"

namespace {

class PlatformInfoTest : public testsupport::SiteFixture {
 protected:
  // Uses a new TXPlatformInfo for each call. The result is the preset when nothing was found, so
  // found is needed to tell a preset from an equal stored value.
  int ReadInt(const std::string& section, const std::string& name, int preset, int* found) {
    int value = preset;
    *found = TXPlatformInfo().getRegInt(section, name, &value);
    return value;
  }

  std::string SiteRegistryText() {
    std::ifstream in(Root() + "/registry.ini");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

struct IntCase {
  const char* raw;
  int found;
  int value;  // the value read, or the preset 7 when not found
};

TEST_F(PlatformInfoTest, RegIntParsesSignedDecimalAndHex) {
  // Hex 0x1F is 16 + 15 = 31. 2147483648 is one above the largest int and is refused, not wrapped.
  // "12abc" is refused as a whole and not read as 12.
  const IntCase cases[] = {
      {"42", 1, 42},          {"-5", 1, -5},     {"0x1F", 1, 31},  {"+8", 1, 8},
      {"2147483648", 0, 7},   {"abc", 0, 7},     {"12abc", 0, 7},  {"", 0, 7},
  };
  for (const IntCase& c : cases) {
    SetRegistry("Indexing", "V", c.raw);
    TXPlatformInfo info;
    int value = 7;
    EXPECT_EQ(info.getRegInt("Indexing", "V", &value), c.found) << c.raw;
    EXPECT_EQ(value, c.value) << c.raw;
    // 13 stands for a value that is there but cannot be read; an absent one gives 2, as the next
    // test shows.
    EXPECT_EQ(info.getLastError(), c.found ? 0 : 13) << c.raw;
  }
}

TEST_F(PlatformInfoTest, AbsentValueLeavesEveryPresetInPlace) {
  SetRegistry("Indexing", "Other", "1");
  // One object serves all five reads, so the error checked after them is that of the last.
  TXPlatformInfo info;
  int number = 11;
  bool flag = true;
  std::string text = "preset";
  unsigned long wide = 12;
  int narrow = 13;
  EXPECT_EQ(info.getRegInt("Indexing", "Missing", &number), 0);
  EXPECT_EQ(info.getBoolean("Indexing", "Missing", &flag), 0);
  EXPECT_EQ(info.getString("Indexing", "Missing", &text), 0);
  EXPECT_EQ(info.getNumber("Indexing", "Missing", &wide), 0);
  EXPECT_EQ(info.getNumber("Other", "Other", &narrow), 0);  // wrong section
  EXPECT_EQ(info.getLastError(), 2);
  EXPECT_EQ(number, 11);
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, "preset");
  EXPECT_EQ(wide, 12u);
  EXPECT_EQ(narrow, 13);
}

TEST_F(PlatformInfoTest, NumberIntoIntStoresTheLow32Bits) {
  struct {
    const char* raw;
    int value;
  } const cases[] = {{"4294967301", 5}, {"4294967295", -1}, {"0x100000002", 2}, {"17", 17}};
  // 4294967301 is 2^32 + 5, so 5 is left. 4294967295 has all 32 low bits set, which is -1 as an
  // int. getRegInt, by contrast, refuses what does not fit.
  for (const auto& c : cases) {
    SetRegistry("MSSQLAgent", "SweptLogsShelfLifeDays", c.raw);
    int value = 3;
    EXPECT_EQ(TXPlatformInfo().getNumber("MSSQLAgent", "SweptLogsShelfLifeDays", &value), 1);
    EXPECT_EQ(value, c.value) << c.raw;
  }
}

TEST_F(PlatformInfoTest, BooleanAndStringForms) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"0", false}, {"true", true}, {"FALSE", false}, {"yes", true}, {"off", false}};
  for (const auto& [raw, expected] : cases) {
    SetRegistry("MSSQLAgent", "useLeanXMLPayload", raw);
    // Starts as the opposite of what is expected, so a read that stores nothing fails the test.
    bool value = !expected;
    EXPECT_EQ(TXPlatformInfo().getBoolean("MSSQLAgent", "useLeanXMLPayload", &value), 1) << raw;
    EXPECT_EQ(value, expected) << raw;
  }
  SetRegistry("MSSQLAgent", "useLeanXMLPayload", "maybe");
  bool value = true;
  EXPECT_EQ(TXPlatformInfo().getBoolean("MSSQLAgent", "useLeanXMLPayload", &value), 0);
  EXPECT_TRUE(value);

  // The value contains an equals sign itself; the line is split at the first one and the rest is
  // kept whole.
  SetRegistry("Indexing", "Path", "/data/idx = cache");
  std::string text;
  EXPECT_EQ(TXPlatformInfo().getString("Indexing", "Path", &text), 1);
  EXPECT_EQ(text, "/data/idx = cache");
}

TEST_F(PlatformInfoTest, MachineRegistryOverridesTheSiteValueByValue) {
  // The section name carries the client's name after a backslash, and it is the same in both
  // files.
  const std::string section = "~Machines\\" + ClientName();
  SetRegistry(section, "DISABLE_INDEX_SERVER", "0");
  // Missing from the machine's registry, so the site's value must still come through although the
  // machine has this section.
  SetRegistry(section, "OnlyOnSite", "5");
  SetMachineRegistry(section, "DISABLE_INDEX_SERVER", "1");
  int found = 0;
  EXPECT_EQ(ReadInt(section, "DISABLE_INDEX_SERVER", 0, &found), 1);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(ReadInt(section, "OnlyOnSite", 0, &found), 5);
  EXPECT_EQ(found, 1);
}

TEST_F(PlatformInfoTest, ChangeAfterFirstReadIsSeen) {
  SetRegistry("Indexing", "MAX_UPLOADERS", "4");
  // Kept over all three reads: it must not hold on to the 4, nor miss a machine registry that gets
  // its first value later.
  TXPlatformInfo info;
  int value = 0;
  ASSERT_EQ(info.getRegInt("Indexing", "MAX_UPLOADERS", &value), 1);
  EXPECT_EQ(value, 4);
  SetRegistry("Indexing", "MAX_UPLOADERS", "9");
  ASSERT_EQ(info.getRegInt("Indexing", "MAX_UPLOADERS", &value), 1);
  EXPECT_EQ(value, 9);
  SetMachineRegistry("Indexing", "MAX_UPLOADERS", "12");
  ASSERT_EQ(info.getRegInt("Indexing", "MAX_UPLOADERS", &value), 1);
  EXPECT_EQ(value, 12);
}

TEST_F(PlatformInfoTest, NoSiteMeansNoValues) {
  SetRegistry("Indexing", "A", "1");
  // An empty root and client name mean no site: the value on disk is no longer found and the
  // client name is empty. Setting both again brings the name back.
  PlatformSite::Set("", "");
  int found = 1;
  EXPECT_EQ(ReadInt("Indexing", "A", 3, &found), 3);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(TXPI_Focus::getFocusClientName(false), "");
  PlatformSite::Set(Root(), ClientName());
  EXPECT_EQ(TXPI_Focus::getFocusClientName(false), ClientName());
}

TEST_F(PlatformInfoTest, WriterKeepsOtherLinesAndRefusesMultiLineText) {
  // A new key goes after the last entry of its section, before the blank line, and a new section
  // goes to the end of the file. The comment line and the other section stay as they were.
  WriteSiteFile("registry.ini", "; site registry\n[Indexing]\nA = 1\n\n[MSSQLAgent]\nB = 2\n");
  SetRegistry("Indexing", "A", "3");
  SetRegistry("Indexing", "C", "4");
  SetRegistry("New", "D", "5");
  EXPECT_EQ(SiteRegistryText(),
            "; site registry\n[Indexing]\nA = 3\nC = 4\n\n[MSSQLAgent]\nB = 2\n[New]\nD = 5\n");

  const std::string file = PlatformRegistry::SiteFile();
  // Each row would be read back as something else: a line break in the value would start a section
  // "[Evil]", "E=F" would split into name E, and a bracket would end the section name early. An
  // empty name is refused too.
  for (auto [section, name, value] :
       {std::tuple{"Indexing", "E", "1\n[Evil]"}, std::tuple{"Indexing", "E=F", "1"},
        std::tuple{"Bad]", "E", "1"}, std::tuple{"Indexing", "", "1"}}) {
    CZuError err = PlatformRegistry::SetValue(file, section, name, value);
    EXPECT_TRUE(err.IsError()) << name;
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 87) << name;
  }
}

// Fails every write with ENOSPC.
class FullDiskOs : public FXPosixOs {
 public:
  ssize_t Write(int, const void*, size_t) override {
    errno = ENOSPC;
    return -1;
  }
};

TEST_F(PlatformInfoTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  SetRegistry("Indexing", "A", "1");
  // Declared outside the block, so it outlives the override that uses it.
  FullDiskOs fullDisk;
  {
    FXOsOverride override(fullDisk);
    CZuError err = PlatformRegistry::SetValue(PlatformRegistry::SiteFile(), "Indexing", "A", "2");
    EXPECT_TRUE(err.IsError());
  }
  int found = 0;
  EXPECT_EQ(ReadInt("Indexing", "A", 0, &found), 1);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Root())) {
    (void)entry;
    ++entries;
  }
  // Counts one level of the root, where machines/ is a single entry; a temporary left behind would
  // make it six.
  EXPECT_EQ(entries, 5u);  // registry.ini, machines/ and the authority's three files
}

}  // namespace
