// The one line form of an item in the job records and the machine's record
// of swept files: lines of the earlier form (no CRC-32, no description)
// still read, the tagged words read back as written, and a line they make
// malformed is refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "filebackup/backed_up_items.h"

namespace {

TEST(IdentityLine, EarlierFormsStillReadAndTaggedWordsRoundTrip) {
  struct Row {
    const char* line;
    bool reads;
    std::optional<uint32_t> crc32;
    std::optional<uint64_t> described;
    const char* path;
  };
  const Row rows[] = {
      {"1 2 3 4 5 6 7 /m/a b.bak", true, std::nullopt, std::nullopt, "/m/a b.bak"},
      {"1 2 3 4 5 6 7 crc32=0000abcd /m/a.bak", true, 0xabcdu, std::nullopt, "/m/a.bak"},
      {"1 2 3 4 5 6 7 crc32=ffffffff described=00000000000000ff /m/a.bak", true, 0xffffffffu,
       0xffu, "/m/a.bak"},
      {"1 2 3 4 5 6 7 described=0123456789abcdef /m/a.bak", true, std::nullopt,
       0x0123456789abcdefu, "/m/a.bak"},
      {"1 2 3 4 5 6 /m/a.bak", false, std::nullopt, std::nullopt, ""},
      {"1 2 3 4 5 6 7 crc32=xyz /m/a.bak", false, std::nullopt, std::nullopt, ""},
      {"1 2 3 4 5 6 7 crc32=0000abcd ", false, std::nullopt, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    I2::BackedUpItem item;
    ASSERT_EQ(I2::ParseIdentityLine(row.line, item), row.reads);
    if (!row.reads) continue;
    EXPECT_EQ(item.path, row.path);
    EXPECT_EQ(item.identity.ctimeNsec, 7);
    EXPECT_EQ(item.crc32, row.crc32);
    EXPECT_EQ(item.described, row.described);
    const std::string written = I2::IdentityLine(item);
    EXPECT_EQ(written, std::string(row.line) + "\n") << "written back as read";
  }
}

}  // namespace
