/*
 * Checks the text helpers: bounded copies into C buffers, comparisons, trimming, splitting, prefix
 * replacement and formatting on std::string, and the CZuString class. Most tests walk a table of
 * cases and name the case in a trace, so a failure points at its row. Outputs are often filled
 * with a marker beforehand, which lets a test tell a value that was written from one left alone.
 */
#include "foundation/string_util.h"
#include "foundation/txcast.h"
#include "foundation/zu_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(BoundedCopyTest, StringCbCopyA) {
  // The size counts the terminator, so 4 bytes hold "abc". Longer text reports an error but still
  // leaves a cut, terminated copy: "abcde" becomes "abc". A size of zero or above the limit is
  // refused before the buffer is written.
  const struct {
    const char* name;
    size_t cbDest;
    const char* src;
    int32_t result;
    const char* kept;  // null: the buffer is untouched
  } cases[] = {
      {"fits", 4, "abc", 0, "abc"},
      {"empty source", 4, "", 0, ""},
      {"one too long", 4, "abcd", STRSAFE_E_INSUFFICIENT_BUFFER, "abc"},
      {"too long", 4, "abcde", STRSAFE_E_INSUFFICIENT_BUFFER, "abc"},
      {"one byte", 1, "x", STRSAFE_E_INSUFFICIENT_BUFFER, ""},
      {"size zero", 0, "abc", STRSAFE_E_INVALID_PARAMETER, nullptr},
      {"size above limit", STRSAFE_MAX_CCH + 1, "abc", STRSAFE_E_INVALID_PARAMETER, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[8];
    // The filler makes stray writes visible: after "abcde" goes into 4 bytes, buffer[3] is the
    // terminator and buffer[4] must still be '#'.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(StringCbCopyA(buffer, c.cbDest, c.src), c.result);
    if (c.kept == nullptr) {
      EXPECT_EQ(buffer[0], '#');
    } else {
      EXPECT_STREQ(buffer, c.kept);
      EXPECT_EQ(buffer[std::strlen(c.kept) + 1], '#');  // nothing beyond the terminator
    }
  }
}

TEST(BoundedCopyTest, WorkerCountsAndStopsAtMaxToCopy) {
  char buffer[8];
  size_t copied = 99;
  // Stopping at the caller's limit of 2 is a success. Below, a 3-byte buffer cuts the text to the
  // same "ab", but that is an error because the buffer ran out first.
  EXPECT_EQ(StringCopyWorkerA(buffer, sizeof buffer, &copied, "abcdef", 2), 0);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(StringCopyWorkerA(buffer, 3, &copied, "abcdef", 100), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(copied, 2u);
  // With size zero there is no room even for a terminator, so the buffer must stay as it is, while
  // the count is still set to 0.
  buffer[0] = '#';
  EXPECT_EQ(StringCopyWorkerA(buffer, 0, &copied, "abc", 100), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(copied, 0u);
  // The maximum itself is allowed; one more is refused.
  EXPECT_EQ(StringValidateDestA(buffer, 10, 10), 0);
  EXPECT_EQ(StringValidateDestA(buffer, 11, 10), STRSAFE_E_INVALID_PARAMETER);
}

// Reduces a comparison to -1, 0 or 1, as the tests rely only on its sign and not on its size.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CompareTest, Flavours) {
  const struct {
    const char* name;
    // One pointer type serves every row. CompareFSCase is called with C strings, so its rows wrap
    // it in lambdas without captures, which convert to this type.
    int (*compare)(const std::string&, const std::string&);
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"nocase equal", FXString::CompareNoCase, "LogManager", "logmanager", 0},
      {"nocase less", FXString::CompareNoCase, "ABC", "abd", -1},
      {"fscase differs by case",
       [](const std::string& a, const std::string& b) { return FXString::CompareFSCase(a.c_str(), b.c_str()); },
       "Db", "db", -1},
      {"fscase equal",
       [](const std::string& a, const std::string& b) { return FXString::CompareFSCase(a.c_str(), b.c_str()); },
       "db", "db", 0},
      {"left prefix", FXString::CompareLeft, "%IDXCHE%/a", "%IDXCHE%", 0},
      {"left empty prefix", FXString::CompareLeft, "anything", "", 0},
      {"left empty prefix empty text", FXString::CompareLeft, "", "", 0},
      {"left longer prefix", FXString::CompareLeft, "ab", "abc", -1},
      {"left mismatch", FXString::CompareLeft, "abd", "abc", 1},
      {"left fscase prefix", FXString::CompareLeftFSCase, "/mnt/x/y", "/mnt/x", 0},
      {"left fscase empty prefix", FXString::CompareLeftFSCase, "text", "", 0},
      {"left fscase case matters", FXString::CompareLeftFSCase, "/MNT/x", "/mnt", -1},
  };
  // The left variants look at no more of the text than the prefix is long, so "/mnt/x/y" matches
  // "/mnt/x" and an empty prefix matches anything. A text that ends before its prefix sorts lower:
  // "ab" against "abc" gives -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sign(c.compare(c.a, c.b)), c.sign);
  }
  EXPECT_EQ(_stricmp("Abc", "aBC"), 0);
  EXPECT_NE(_strfscmp("Abc", "aBC"), 0);
  // The count of 3 stops the comparison before the differing fourth character.
  EXPECT_EQ(_strnfscmp("abcX", "abcY", 3), 0);
}

TEST(TextTest, TrimAndSplit) {
  // Only spaces and tabs are trimmed. A newline at the end of the text stops the trimming, so "\n
  // x \n" also keeps the spaces inside it.
  const struct {
    const char* in;
    const char* out;
  } trims[] = {{"  a b\t ", "a b"}, {"\t\t", ""}, {"", ""}, {"x", "x"}, {"\n x \n", "\n x \n"}};
  for (const auto& c : trims) {
    std::string text = c.in;
    FXString::TrimWhiteSpace(text);
    EXPECT_EQ(text, c.out) << "[" << c.in << "]";
  }
  std::string custom = "--x--";
  FXString::Trim(custom, "-");
  EXPECT_EQ(custom, "x");

  using Parts = std::vector<std::string>;
  // The separator is matched as a whole string, and separators side by side or at an edge give
  // empty parts: ".a." yields "", "a" and "".
  EXPECT_EQ(FXString::Split("name.123.bak", "."), (Parts{"name", "123", "bak"}));
  EXPECT_EQ(FXString::Split("a..b", "."), (Parts{"a", "", "b"}));
  EXPECT_EQ(FXString::Split(".a.", "."), (Parts{"", "a", ""}));
  EXPECT_EQ(FXString::Split("a::b", "::"), (Parts{"a", "b"}));
  EXPECT_EQ(FXString::Split("abc", "."), (Parts{"abc"}));
  // An empty separator leaves the text in one piece, but an empty text gives no parts at all
  // rather than one empty part.
  EXPECT_EQ(FXString::Split("abc", ""), (Parts{"abc"}));
  EXPECT_EQ(FXString::Split("", "."), Parts{});
}

TEST(TextTest, PrefixRemovedOrReplacedIgnoringCase) {
  // The prefix must stand at the very start and is replaced once: "abcabc" without "ABC" leaves
  // "abc". An empty prefix counts as no match, so the text stays and the result is false.
  const struct {
    const char* text;
    const char* oldLeft;
    const char* newLeft;
    bool changed;
    const char* out;
  } cases[] = {
      {"<App_SQLDbAfileInfo aFileId=\"1\"/>", "<App_SQLDbAfileInfo", "<archFile", true,
       "<archFile aFileId=\"1\"/>"},
      {"<APP_SQLDBAFILEINFO/>", "<App_SQLDbAfileInfo", "<archFile", true, "<archFile/>"},
      {"x<App_SQLDbAfileInfo/>", "<App_SQLDbAfileInfo", "<archFile", false,
       "x<App_SQLDbAfileInfo/>"},
      {"<App_SQLDb", "<App_SQLDbAfileInfo", "<archFile", false, "<App_SQLDb"},
      {"abc", "", "x", false, "abc"},
      {"", "a", "x", false, ""},
      {"abcabc", "ABC", "", true, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string replaced = c.text;
    EXPECT_EQ(FXString::ReplaceLeftNoCase(replaced, c.oldLeft, c.newLeft), c.changed);
    EXPECT_EQ(replaced, c.out);
    // Replacing with nothing equals removing, so these rows check RemoveLeftNoCase against the
    // same expectations.
    if (*c.newLeft == '\0') {
      std::string removed = c.text;
      EXPECT_EQ(FXString::RemoveLeftNoCase(removed, c.oldLeft), c.changed);
      EXPECT_EQ(removed, c.out);
    }
  }
  std::string declared = "<?XML version=\"1.0\"?><a/>";
  EXPECT_TRUE(FXString::RemoveLeftNoCase(declared, "<?xml version=\"1.0\"?>"));
  EXPECT_EQ(declared, "<a/>");
}

TEST(TextTest, FormatOfAnyLength) {
  EXPECT_EQ(FXString::Format("db [%s] [%d]", "Sales", -5), "db [Sales] [-5]");
  EXPECT_EQ(FXString::Format("%s", ""), "");
  // The result is 1003 characters long, which would show up any cut at a small fixed buffer.
  const std::string longText(1000, 'x');
  EXPECT_EQ(FXString::Format("<%s>%lu", longText.c_str(), 7ul), "<" + longText + ">7");
}

TEST(TextTest, SmallHelpers) {
  std::string empty;
  EXPECT_STREQ(PRINT_STR(empty), "");
  EXPECT_STREQ(PRINT_STR(std::string("x")), "x");
  EXPECT_EQ(std::string("log") + ".al", "log.al");
  EXPECT_EQ(txcast::llu<unsigned long>(0xFFFFFFFFFFul), 0xFFFFFFFFFFull);
  // Only the low 32 bits survive this cast, so the leading 0x12 is dropped; llu above keeps all 40
  // bits of its value.
  EXPECT_EQ(txcast::u<unsigned long>(0x1234567890ul), 0x34567890u);
}

TEST(ZuStringTest, EmptyTextIsNeverNull) {
  CZuString byDefault;
  CZuString fromNull(static_cast<const char*>(nullptr));
  CZuString fromEmpty("");
  // A default, a null and an empty source must be indistinguishable, and each equals both "" and a
  // null pointer.
  for (const CZuString* s : {&byDefault, &fromNull, &fromEmpty}) {
    ASSERT_NE(s->c_str(), nullptr);
    EXPECT_STREQ(s->c_str(), "");
    EXPECT_NE(static_cast<const char*>(*s), nullptr);
    EXPECT_EQ(s->Length(), 0);
    EXPECT_TRUE(*s == "");
    EXPECT_TRUE(*s == nullptr);
    EXPECT_FALSE(*s == ".");
  }
}

TEST(ZuStringTest, ValueSemantics) {
  CZuString name("db1");
  CZuString copy = name;
  // Changing the source must not show through in the copy made before.
  name = "..";
  EXPECT_TRUE(copy == "db1");
  EXPECT_TRUE(name == "..");
  EXPECT_FALSE(name == ".");
  EXPECT_FALSE(name == nullptr);
  EXPECT_EQ(name.Length(), 2);
  EXPECT_EQ(copy.str(), "db1");

  // The argument may point into the very buffer being replaced, so the old text has to outlive the
  // copying.
  name = name.c_str();  // assigning its own text
  EXPECT_TRUE(name == "..");
  // The length comes from the std::string, not from a search for the terminator: 4 + 1 + 3 = 8
  // characters, the NUL included.
  name = std::string("with\0nul", 8);
  EXPECT_EQ(name.Length(), 8);
  EXPECT_EQ(name.str(), std::string("with\0nul", 8));

  // Null compares as empty text, so it equals "" and sorts before "a".
  EXPECT_EQ(CZuString::Safe_strcmp(nullptr, nullptr), 0);
  EXPECT_EQ(CZuString::Safe_strcmp(nullptr, ""), 0);
  EXPECT_LT(CZuString::Safe_strcmp(nullptr, "a"), 0);
}

TEST(ZuStringTest, TokenizeKeepsQuotedRunsAndHonoursTheEscape) {
  struct Case {
    const char* text;
    char separator;
    char escape;
    bool keepEmpty;
    std::vector<std::string> want;
  };
  // Quotes are dropped from the token and shield separators inside them; an unclosed quote runs to
  // the end of the text. An escape makes the next separator plain text, so "a\:b:c" gives "a:b"
  // and "c". Runs of separators yield empty tokens only when keepEmpty is set.
  const Case cases[] = {
      {"", ' ', 0x12, false, {}},
      {"  -j  12 ", ' ', 0x12, false, {"-j", "12"}},
      {"-a \"x y\" -b", ' ', 0x12, false, {"-a", "x y", "-b"}},
      {"\"\" x", ' ', 0x12, false, {"", "x"}},  // an opened quote makes a token
      {"2:58", ':', '\\', false, {"2", "58"}},
      {"a\\:b:c", ':', '\\', false, {"a:b", "c"}},
      {"a::b", ':', '\\', true, {"a", "", "b"}},
      {"\"unclosed run", ' ', 0x12, false, {"unclosed run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<CZuString> tokens;
    CZuString(c.text).Tokenize(tokens, '"', '"', c.escape, c.separator, c.keepEmpty);
    std::vector<std::string> got;
    for (const CZuString& t : tokens) got.push_back(t.str());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
