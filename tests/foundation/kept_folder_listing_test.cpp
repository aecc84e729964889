// A folder listed through a descriptor kept open (as a sweep keeps its
// sweep path's) lists what the folder holds now, at every listing, on a
// network share of each kind: SFTP mounts answer a second listing through
// one open folder with nothing once the folder changed. Skipped, with its
// reason, where the machine offers no FUSE, the mount's program or its
// server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "foundation/os.h"
#include "temp_dir_fixture.h"
#include "testsupport/share_mount.h"

namespace {

using testsupport::ShareKind;

class KeptFolderListing : public TempDirTest, public ::testing::WithParamInterface<ShareKind> {
 protected:
  void SetUp() override {
    MakeDir("under");
    MakeDir("at");
    mount_ = std::make_unique<testsupport::ShareMount>(GetParam(), At("under"), At("at"),
                                                       At("share"));
    if (!mount_->Mounted()) GTEST_SKIP() << mount_->Reason();
    fd_ = ::open(At("at").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    mount_.reset();
  }

  // The names listed through the kept descriptor.
  std::set<std::string> Listed() {
    FXOs& os = FXOs::Get();
    DIR* dir = os.OpenDirAt(fd_);
    EXPECT_NE(dir, nullptr) << std::strerror(errno);
    std::set<std::string> names;
    if (dir == nullptr) return names;
    for (;;) {
      std::string name;
      unsigned char type = DT_UNKNOWN;
      bool end = false;
      if (os.ReadDir(dir, &name, &type, &end) != 0) {
        ADD_FAILURE() << std::strerror(errno);
        break;
      }
      if (end) break;
      if (name != "." && name != "..") names.insert(name);
    }
    os.CloseDir(dir);
    return names;
  }

  std::unique_ptr<testsupport::ShareMount> mount_;
  int fd_ = -1;
};

TEST_P(KeptFolderListing, EveryListingShowsTheFolderAsItIsNow) {
  for (const char* name : {"a.bak", "b.bak", "c.bak", "d.bak"}) MakeFile(std::string("at/") + name);
  const std::set<std::string> four = {"a.bak", "b.bak", "c.bak", "d.bak"};
  EXPECT_EQ(Listed(), four);
  EXPECT_EQ(Listed(), four) << "listed again";

  ASSERT_EQ(::renameat(fd_, "a.bak", fd_, "a.bak.txf"), 0) << std::strerror(errno);
  const std::set<std::string> moved = {"a.bak.txf", "b.bak", "c.bak", "d.bak"};
  EXPECT_EQ(Listed(), moved) << "after a change";
  EXPECT_EQ(Listed(), moved) << "and again";
  ASSERT_EQ(::unlinkat(fd_, "b.bak", 0), 0) << std::strerror(errno);
  EXPECT_EQ(Listed(), (std::set<std::string>{"a.bak.txf", "c.bak", "d.bak"})) << "after a removal";
}

INSTANTIATE_TEST_SUITE_P(Kinds, KeptFolderListing, ::testing::ValuesIn(testsupport::kShareKinds),
                         [](const ::testing::TestParamInfo<ShareKind>& info) {
                           return std::string(testsupport::ShareKindName(info.param));
                         });

}  // namespace
