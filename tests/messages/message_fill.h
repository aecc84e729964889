// Test helpers: fill every field of a catalogued message through the public
// accessors, and compare two messages field by field through the same
// accessors (independently of their XML), plus a fixture owning a /tmp folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/catalogue.h"
#include "messages/wq_message_base.h"
#include "testsupport/temp_dir.h"

// Texts that XML must carry unchanged.
inline const std::vector<std::string>& AwkwardTexts() {
  static const std::vector<std::string> texts = {
      "", "plain", " lead and trail ", "<&>\"'", "tab\tnew\nline\rret", "caf\xc3\xa9 \xe2\x82\xac",
      "%IDXCHE%/a b/c",
  };
  return texts;
}

// Sets every field of `message` (nested objects and list items too, up to
// `depth` levels) to values derived from `seed`.
void FillAll(WQMessageBase& message, int seed, int depth = 6);

// Every field of the two messages is equally set and equal; on a difference
// the failure names the path of the field.
::testing::AssertionResult SameFields(const WQMessageBase& expected, const WQMessageBase& actual);

class MessagesTempDir : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return dir_.Join(name); }

  testsupport::TempDir dir_{"lm_messages"};
};
