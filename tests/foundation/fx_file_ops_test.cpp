// The path forms and the file operations of FXFile: copies that follow no
// link and leave nothing behind when cut off, sizes, folder removal and the
// stream open that neither follows a link nor blocks on a FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "faulty_os.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/fx_path.h"
#include "foundation/path.h"
#include "temp_dir_fixture.h"

namespace {

class FxFileOpsTest : public TempDirTest {
 protected:
  // Uses lstat so that a link left at the path would show its own mode instead of its target's.
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  mode_t ModeOf(const std::string& relative) const {
    struct stat st {};
    EXPECT_EQ(::lstat(At(relative).c_str(), &st), 0) << relative;
    return st.st_mode & 07777;
  }
  // Counts direct entries only, which finds a leftover temporary whatever its name is.
  size_t EntriesIn(const std::string& relative) const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(At(relative))) ++n;
    return n;
  }
};

TEST(PathForms, AbsPathAndSamePath) {
  // Doubled and trailing slashes go, dots are resolved, and ".." at the root stays at the root. An
  // empty path stays empty instead of becoming the working folder, while a relative one is put
  // under it.
  const struct {
    const char* path;
    const char* abs;
  } cases[] = {{"/a/b", "/a/b"},     {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/..", "/"},         {"/", "/"},         {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(CZuPath::AbsPath(c.path), c.abs) << c.path;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(CZuPath::AbsPath("x/y"), CZuPath::Append(cwd, "x/y").str());
  // IsSamePathAs returns nonzero for equal paths. It compares the normalized forms and respects
  // case.
  EXPECT_NE(FXPath::IsSamePathAs("/m1/", "/m1"), 0);
  EXPECT_NE(FXPath::IsSamePathAs("/m1/x/..", "/m1"), 0);
  EXPECT_EQ(FXPath::IsSamePathAs("/M1", "/m1"), 0);
}

TEST_F(FxFileOpsTest, CopyReplacesTheTargetOwnerOnlyAndNeverFollowsALink) {
  MakeFile("src.txt", "payload");
  MakeFile("outside.txt", "untouched");
  // The target starts as a link. Writing through it would change outside.txt, so the copy has to
  // replace the link itself.
  ASSERT_EQ(symlink(At("outside.txt").c_str(), At("dst.txt").c_str()), 0);
  CZuError err = FXFile::TXCopyFile(At("src.txt"), At("dst.txt"), 0);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(Slurp("dst.txt"), "payload");
  EXPECT_EQ(ModeOf("dst.txt"), 0600u);
  EXPECT_EQ(Slurp("outside.txt"), "untouched");
  ASSERT_EQ(symlink(At("outside.txt").c_str(), At("srclink").c_str()), 0);
  EXPECT_TRUE(FXFile::TXCopyFile(At("srclink"), At("other.txt"), 0).IsError());
  EXPECT_FALSE(There("other.txt"));
}

TEST_F(FxFileOpsTest, ACopyCutOffLeavesTheOldTargetAndNoTemporary) {
  MakeDir("d");
  MakeFile("d/src", std::string(100000, 'x'));
  MakeFile("d/dst", "old");
  // The first case runs out of space after 1000 of 100000 bytes; the second writes everything and
  // fails at the sync. That "old" survives the second case means the new data is synced before it
  // takes the target's place.
  const struct {
    long budget;
    int fsyncErrno;
  } cases[] = {{1000, 0}, {-1, EIO}};
  for (const auto& c : cases) {
    FaultyOs os;
    os.writeBudget = c.budget;
    os.fsyncErrno = c.fsyncErrno;
    CZuError err;
    {
      FXOsOverride use(os);
      err = FXFile::TXCopyFile(At("d/src"), At("d/dst"), 0);
    }
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(Slurp("d/dst"), "old");
    EXPECT_EQ(EntriesIn("d"), 2u);
  }
}

TEST_F(FxFileOpsTest, SizeMoveRemoveFolderAndWholeFileRead) {
  MakeFile("f", "12345");
  uint64_t size = 0;
  ASSERT_FALSE(FXFile::TXGetFileSize(At("f"), size).IsError());
  EXPECT_EQ(size, 5u);
  CZuError missing = FXFile::TXGetFileSize(At("nope"), size);
  EXPECT_EQ(FXErrorUtil::GetErrNo(missing), 2);
  EXPECT_EQ(static_cast<uint32_t>(missing.GetErrorCode()), 0x80070002u);
  std::string text;
  ASSERT_FALSE(CZuFile::ReadWholeFile(At("f"), text).IsError());
  EXPECT_EQ(text, "12345");
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuFile::ReadWholeFile(At("nope"), text)), 2);
  ASSERT_FALSE(FXFile::TXMoveFileEx(At("f"), At("g"), 9).IsError());
  EXPECT_FALSE(There("f"));
  MakeFile("tree/a/b", "x");
  MakeFile("keep/k", "kept");
  // The tree holds a link to a folder outside it. Removal must delete the link and not descend
  // into it, or keep/k would be lost.
  ASSERT_EQ(symlink(At("keep").c_str(), At("tree/a/link").c_str()), 0);
  ASSERT_FALSE(FXFile::RemoveFolder(At("tree"), 0x71).IsError());
  EXPECT_FALSE(There("tree"));
  EXPECT_EQ(Slurp("keep/k"), "kept");
}

TEST_F(FxFileOpsTest, StreamOpenRefusesALinkAndDoesNotBlockOnAFifo) {
  MakeFile("real.xml", "<a/>");
  ASSERT_EQ(symlink(At("real.xml").c_str(), At("link.xml").c_str()), 0);
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(At("pipe.xml").c_str(), 0600), 0);
  auto_fileptr holder;
  ASSERT_FALSE(FXFile::txfopen(holder, At("real.xml"), "r").IsError());
  EXPECT_NE(holder.get(), nullptr);
  auto_fileptr viaLink;
  EXPECT_TRUE(FXFile::txfopen(viaLink, At("link.xml"), "r").IsError());
  EXPECT_EQ(viaLink.get(), nullptr);
  auto_fileptr fifo;
  EXPECT_FALSE(FXFile::txfopen(fifo, At("pipe.xml"), "r").IsError());
  // The file exists and is no link, so the refusal comes from the write mode.
  auto_fileptr writing;
  EXPECT_TRUE(FXFile::txfopen(writing, At("real.xml"), "w").IsError());
}

}  // namespace
