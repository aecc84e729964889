// The chaos run's walk of a folder that the service changes while it is
// walked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "verdict_support.h"

namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lm-walk-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code err;
    fs::remove_all(root_, err);
  }
  void Put(const std::string& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
  }
  fs::path root_;
};

// A folder the service removes while the walk goes on is passed over; the
// rest is visited; a root that is not there is an offender.
TEST_F(WalkTest, AFolderGoneWhileWalkedIsPassedOverAndAMissingRootIsNot) {
  Put("a/b/c/log1");
  Put("a/b/d/log2");
  Put("e/log3");
  chaos::Offenders offenders;
  std::set<std::string> seen;
  bool removed = false;
  // The first of b's folders seen takes the other away: it is gone once
  // b's listing has named it.
  chaos::Walk(root_.string(), offenders, [&](const fs::directory_entry& entry) {
    seen.insert(entry.path().lexically_relative(root_).string());
    if (!removed && entry.path().parent_path() == root_ / "a/b") {
      fs::remove_all(root_ / "a/b" / (entry.path().filename() == "c" ? "d" : "c"));
      removed = true;
    }
  });
  EXPECT_EQ(offenders.Breach(), "");
  EXPECT_EQ(seen.count("e/log3"), 1u);
  EXPECT_EQ(seen.count("a/b/c/log1") + seen.count("a/b/d/log2"), 1u);

  chaos::Offenders missing;
  chaos::Walk((root_ / "gone").string(), missing, [](const fs::directory_entry&) {});
  EXPECT_NE(missing.Breach(), "");
}

}  // namespace
