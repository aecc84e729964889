// Names as bytes: which are UTF-8, and the per-thread UTF-8 character type
// a library converting names through the C library's locale runs under.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/utf8_names.h"

namespace {

TEST(Utf8NamesTest, OnlyShortestFormsOfScalarValuesAreUtf8) {
  struct Row {
    const char* what;
    std::string bytes;
    bool utf8;
  };
  const Row rows[] = {
      {"empty", "", true},
      {"ASCII", "plain.log", true},
      {"2 bytes", "donn\xC3\xA9" "es", true},
      {"3 bytes", "\xE7\xB4\xA2\xE5\xBC\x95", true},
      {"4 bytes", "\xF0\x9F\x93\xA6", true},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true},
      {"Latin-1 byte", "caf\xE9", false},
      {"lone continuation", "\x80", false},
      {"cut short", "a\xE7\xB4", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong 3 bytes", "\xE0\x80\xAF", false},
      {"overlong 4 bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"5-byte lead", "\xF8\x88\x80\x80\x80", false},
      {"FF", "\xFF", false},
  };
  for (const Row& row : rows) EXPECT_EQ(fxnames::IsUtf8(row.bytes), row.utf8) << row.what;
}

TEST(Utf8NamesTest, TheCharacterTypeIsUtf8OnlyOnTheThreadAndWhileTheScopeLives) {
  // The process never takes a locale: one byte per character.
  ASSERT_EQ(MB_CUR_MAX, 1u);
  {
    fxnames::Utf8CharacterType utf8;
    EXPECT_EQ(MB_CUR_MAX, 6u);
    size_t elsewhere = 0;
    std::thread([&] { elsewhere = MB_CUR_MAX; }).join();
    EXPECT_EQ(elsewhere, 1u) << "another thread keeps its own";
    {
      fxnames::Utf8CharacterType nested;
      EXPECT_EQ(MB_CUR_MAX, 6u);
    }
    EXPECT_EQ(MB_CUR_MAX, 6u) << "a nested scope gives back the outer one's";
  }
  EXPECT_EQ(MB_CUR_MAX, 1u);
}

}  // namespace
