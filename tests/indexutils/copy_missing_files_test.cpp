// CopyMissingFiles: what a folder lacks comes over owner-only; what it has
// stays; links are never followed on either side.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "indexutils/copy_missing_files.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class CopyMissingFilesTest : public ::testing::Test {
 protected:
  // The destination starts empty and lacks folder 11, so the copy has to create folders as well as
  // files.
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>("lmcopymissing");
    src_ = dir_->Path() + "/src";
    dst_ = dir_->Path() + "/dst";
    fs::create_directories(src_ + "/11");
    fs::create_directories(dst_);
  }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // lstat reports on a link itself, not its target. A missing path gives 0, which can't pass for
  // the expected 0600 or 0700.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  std::unique_ptr<testsupport::TempDir> dir_;
  std::string src_, dst_;
};

TEST_F(CopyMissingFilesTest, CopiesOnlyWhatIsMissingOwnerOnlyAndFollowsNoLink) {
  const std::string outside = dir_->Path() + "/outside";
  fs::create_directories(outside);
  Write(outside + "/secret", "outside");
  Write(src_ + "/.liveLogProps", "props");
  Write(src_ + "/11/transactions.al", "eleven");
  Write(src_ + "/kept", "from source");
  Write(dst_ + "/kept", "here");
  // A leftover with this kind of partial-copy name is not carried over, although the destination
  // lacks it.
  Write(src_ + "/.kept.123.1.part", "unfinished");
  // Both links have existing targets, so following either would bring outside content into the
  // destination and fail the checks below.
  fs::create_symlink(outside + "/secret", src_ + "/11/link");
  fs::create_directory_symlink(outside, src_ + "/21");

  ASSERT_FALSE(I2::Utils::CopyMissingFiles(src_, dst_, true).IsError());
  EXPECT_EQ(Read(dst_ + "/.liveLogProps"), "props");
  EXPECT_EQ(Read(dst_ + "/11/transactions.al"), "eleven");
  EXPECT_EQ(Mode(dst_ + "/11/transactions.al"), 0600u);
  EXPECT_EQ(Mode(dst_ + "/11"), 0700u);
  EXPECT_EQ(Read(dst_ + "/kept"), "here") << "a file here is never replaced";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ + "/.kept.123.1.part")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ + "/11/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ + "/21")));

  // A link in the destination's way, or as either folder, is refused.
  fs::create_directories(src_ + "/31");
  Write(src_ + "/31/transactions.al", "x");
  // Source folder 31 now meets a link of the same name. Writing through it would create
  // transactions.al in outside, which the check after the call rules out.
  fs::create_directory_symlink(outside, dst_ + "/31");
  EXPECT_TRUE(I2::Utils::CopyMissingFiles(src_, dst_, true).IsError());
  EXPECT_FALSE(fs::exists(outside + "/transactions.al"));
  fs::create_directory_symlink(outside, dir_->Path() + "/linked");
  EXPECT_TRUE(I2::Utils::CopyMissingFiles(src_, dir_->Path() + "/linked", true).IsError());
  // outside holds just secret, so the link left at 31 in the destination can't cause this refusal;
  // it comes from the source being a link.
  EXPECT_TRUE(I2::Utils::CopyMissingFiles(dir_->Path() + "/linked", dst_, true).IsError());
}

}  // namespace
