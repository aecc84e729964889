/*
 * Runs I2::Utils::MaskSecrets over a table of texts and compares each result with the exact text
 * expected. The value after a -jt option and the values of jobToken and requestToken must turn
 * into ****, while the text around them, blanks included, must come back unchanged.
 */
#include "common/secret_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SecretMaskTest, JobTokensAndTokenAttributesAreMaskedAndTheRestKept) {
  struct Case {
    const char* what;
    std::string text;
    std::string masked;
  };
  // A quoted value goes together with its quotes, plain or &quot;, so the blank in "41 7f" does
  // not end it early. An unquoted one ends at a blank or at the quote closing the attribute.
  const Case cases[] = {
      {"option in a command line", "archive -j 41 -jt 41:7f3a9c -vm 1", "archive -j 41 -jt **** -vm 1"},
      {"option at the end", "archive -jt 41:7f3a9c", "archive -jt ****"},
      {"option with =", "archive -jt=41:7f3a9c -x", "archive -jt=**** -x"},
      {"several blanks", "a -jt \t 41:7f", "a -jt \t ****"},
      {"quoted value", "a -jt \"41 7f\" -x", "a -jt **** -x"},
      {"quoted in XML", "commandLine=\"a -jt &quot;41 7f&quot; -x\"", "commandLine=\"a -jt **** -x\""},
      {"option ends the attribute's value", "commandLine=\"a -jt 41:7f\" jobId=\"3\"",
       "commandLine=\"a -jt ****\" jobId=\"3\""},
      {"every option", "-jt a b -jt c", "-jt **** b -jt ****"},
      {"quoted option", "a \"-jt\" 41:7f -x", "a \"-jt\" **** -x"},
      {"quoted option in XML", "commandLine=\"a &quot;-jt&quot; 41:7f\"",
       "commandLine=\"a &quot;-jt&quot; ****\""},
      {"single-quoted option", "a '-jt' 41:7f", "a '-jt' ****"},
      {"token attributes", "<R jobToken=\"s3cr3t\" requestToken=\"x y\" jobId=\"4\"/>",
       "<R jobToken=\"****\" requestToken=\"****\" jobId=\"4\"/>"},
      {"empty values stay empty", "<R jobToken=\"\" commandLine=\"a -jt\"/>",
       "<R jobToken=\"\" commandLine=\"a -jt\"/>"},
      {"other words with jt", "a -jtx 1 x-jt 2 --jt 3", "a -jtx 1 x-jt 2 --jt 3"},
      {"nothing secret", "plain text", "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(I2::Utils::MaskSecrets(c.text), c.masked);
  }
}

}  // namespace
