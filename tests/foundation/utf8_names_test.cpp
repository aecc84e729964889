// Names as bytes: which are UTF-8, the form an index carries a name in and
// back, and the per-thread UTF-8 character type a library converting names
// through the C library's locale runs under.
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
  // An overlong form spends more bytes than its value needs: C0 AF would decode to 0x2F, a slash.
  // F4 8F BF BF is U+10FFFF, the last scalar value, and F4 90 80 80 is one past it. The literal is
  // split before "es" because a hex escape would otherwise take in the "e" as another digit.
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

TEST(Utf8NamesTest, TheIndexFormIsUtf8WithoutControlsAndGivesTheBytesBack) {
  struct Row {
    const char* what;
    std::string bytes;
    std::string form;
  };
  // Each byte that cannot be kept becomes \x and two lowercase hex digits. The backslash is
  // escaped too, otherwise a name that really contains the text "\xff" would come back as the
  // single byte FF.
  const Row rows[] = {
      {"plain", "/m/a.sql", "/m/a.sql"},
      {"UTF-8 kept", "/m/donn\xC3\xA9" "es \xF0\x9F\x93\xA6.sql",
       "/m/donn\xC3\xA9" "es \xF0\x9F\x93\xA6.sql"},
      {"FF FE", "/m/\xFF\xFE.sql", "/m/\\xff\\xfe.sql"},
      {"Latin-1 byte", "caf\xE9.sql", "caf\\xe9.sql"},
      {"cut short, then ASCII", "a\xE7\xB4.sql", "a\\xe7\\xb4.sql"},
      {"broken lead before a whole character", "\xC3\xC3\xA9", "\\xc3\xC3\xA9"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"U+FFFE", "\xEF\xBF\xBE", "\\xef\\xbf\\xbe"},
      {"controls", std::string("t\tn\nz\0d\x7F", 8), "t\\x09n\\x0az\\x00d\\x7f"},
      {"backslash", "a\\xff.sql", "a\\x5cxff.sql"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string form = fxnames::IndexForm(row.bytes);
    EXPECT_EQ(form, row.form);
    EXPECT_TRUE(fxnames::IsUtf8(form));
    std::string back = "unchanged";
    ASSERT_TRUE(fxnames::FromIndexForm(form, back));
    EXPECT_EQ(back, row.bytes);
  }
  // Only the spelling IndexForm writes is accepted: cut-off escapes, non-hex digits, uppercase
  // digits and other escape letters are refused, and the output is left alone.
  for (const char* text : {"a\\", "a\\x", "a\\xf", "a\\xg0", "a\\xFF", "a\\u00ff"}) {
    std::string bytes = "unchanged";
    EXPECT_FALSE(fxnames::FromIndexForm(text, bytes)) << text;
    EXPECT_EQ(bytes, "unchanged");
  }
}

TEST(Utf8NamesTest, TheCharacterTypeIsUtf8OnlyOnTheThreadAndWhileTheScopeLives) {
  // The process never takes a locale: one byte per character.
  ASSERT_EQ(MB_CUR_MAX, 1u);
  {
    fxnames::Utf8CharacterType utf8;
    // 6 is what glibc reports for a UTF-8 locale, although no valid character takes more than 4
    // bytes.
    EXPECT_EQ(MB_CUR_MAX, 6u);
    size_t elsewhere = 0;
    // MB_CUR_MAX follows the calling thread's locale, so it is read inside the new thread; the
    // join makes the result ready before it is checked.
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
