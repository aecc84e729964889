// FXConfinedPath: a link anywhere below the root (or from "/" when the root
// may not be one) is refused with ELOOP naming the link; removal goes
// through the folder's descriptor and never through a link.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/confined_path.h"
#include "foundation/error.h"
#include "temp_dir_fixture.h"

namespace {

class ConfinedPathTest : public TempDirTest {
 protected:
  void SetUp() override {
    MakeFile("root/a/b/f.txt", "inside");
    MakeFile("outside/b/f.txt", "outside");
    std::filesystem::create_directory_symlink(At("outside"), At("root/l"));
    std::filesystem::create_directory_symlink(At("root"), At("rootlink"));
    std::filesystem::create_symlink(At("outside/b/f.txt"), At("root/a/b/g.txt"));
  }
  // The text of the file opened below root (through its link when
  // rootMayBeLink), or the error's errno and text.
  std::string ReadBelow(const std::string& root, bool rootMayBeLink, const std::string& relative,
                        int& errnoOut, std::string& errorText) {
    FXConfinedPath::Fd rootFd;
    FXConfinedPath::Fd fd;
    CZuError err = FXConfinedPath::OpenRoot(At(root), rootMayBeLink, rootFd);
    if (!err.IsError())
      err = FXConfinedPath::OpenBelow(rootFd.Get(), At(root), relative, O_RDONLY, 0, fd);
    errnoOut = err.IsError() ? FXErrorUtil::GetErrNo(err) : 0;
    errorText = err.AsString();
    if (err.IsError()) return "";
    char buffer[64] = {};
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
};

TEST_F(ConfinedPathTest, ALinkOnTheWayIsRefusedAndNamed) {
  struct Case {
    const char* root;
    bool rootMayBeLink;
    const char* relative;
    int expectedErrno;
    const char* named;  // the link the error names
  };
  const Case cases[] = {
      {"root", false, "a/b/f.txt", 0, ""},
      {"rootlink", true, "a/b/f.txt", 0, ""},
      {"rootlink", false, "a/b/f.txt", ELOOP, "rootlink]"},
      {"root", false, "l/b/f.txt", ELOOP, "root/l]"},
      {"root", false, "a/b/g.txt", ELOOP, "root/a/b/g.txt]"},
      {"root", false, "a/../l/b/f.txt", EINVAL, ""},
      {"root", false, "a/b/f.txt/x", ENOTDIR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.relative);
    int got = 0;
    std::string text;
    const std::string read = ReadBelow(c.root, c.rootMayBeLink, c.relative, got, text);
    EXPECT_EQ(got, c.expectedErrno) << text;
    EXPECT_EQ(read, c.expectedErrno == 0 ? "inside" : "");
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
  }
}

TEST_F(ConfinedPathTest, RemovalNeverGoesThroughALink) {
  EXPECT_TRUE(FXConfinedPath::RemoveFile(At("root/l/b/f.txt")).IsError());
  EXPECT_TRUE(FXConfinedPath::RemoveFile(At("rootlink/a/b/f.txt")).IsError());
  EXPECT_EQ(Slurp("outside/b/f.txt"), "outside");
  EXPECT_EQ(Slurp("root/a/b/f.txt"), "inside");
  EXPECT_FALSE(FXConfinedPath::RemoveFile(At("root/a/b/g.txt")).IsError());
  EXPECT_FALSE(There("root/a/b/g.txt")) << "the link itself goes";
  EXPECT_EQ(Slurp("outside/b/f.txt"), "outside");
  EXPECT_FALSE(FXConfinedPath::RemoveFile(At("root/a/b/f.txt")).IsError());
  EXPECT_FALSE(There("root/a/b/f.txt"));
}

}  // namespace
