/*
 * Checks how paths are joined, taken apart, looked up on disk and removed. The PathTest cases work
 * on text alone and run from tables of inputs and expected results. The PathFsTest cases make real
 * files and folders under the fixture's temporary folder first, then ask the path, file and folder
 * helpers about the same names so that their answers must agree. One of them puts a FaultyOs in
 * place to make the lookup fail with a chosen errno.
 */
#include "foundation/fx_file.h"
#include "foundation/fx_path.h"
#include "foundation/path.h"

#include <gtest/gtest.h>

#include "faulty_os.h"
#include "temp_dir_fixture.h"

namespace {

TEST(PathTest, Append) {
  // Slashes on either side of the joint collapse to one, so "a//" and "//b" give "a/b". An empty
  // side adds no slash.
  const struct {
    const char* directory;
    const char* name;
    const char* joined;
  } cases[] = {
      {"a", "b", "a/b"},       {"a/", "b", "a/b"},       {"a", "/b", "a/b"},
      {"a//", "//b", "a/b"},   {"/", "b", "/b"},         {"", "b", "b"},
      {"a", "", "a"},          {"/x/y", "c/d", "/x/y/c/d"},
  };
  for (const auto& c : cases) {
    CZuString joined = CZuPath::Append(c.directory, c.name);
    EXPECT_STREQ(joined.c_str(), c.joined) << c.directory << " + " << c.name;
  }
}

TEST(PathTest, BaseNameAndParent) {
  // A trailing slash is ignored: "/a/b/" has base "b" and parent "/a". The root is its own base
  // and has no parent.
  const struct {
    const char* path;
    const char* base;
    const char* parent;
  } cases[] = {
      {"/a/b", "b", "/a"},   {"/a/b/", "b", "/a"}, {"/a", "a", "/"},   {"a/b", "b", "a"},
      {"a", "a", ""},        {"/", "/", ""},       {"", "", ""},       {"a//b", "b", "a"},
      {"//a", "a", "/"},     {"collect.txt", "collect.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CZuPath::GetBaseName(c.path), c.base);
    EXPECT_EQ(CZuPath::GetParent(c.path), c.parent);
  }
}

TEST(PathTest, FXPathAppendAndSplit) {
  std::string path = "/cache/";
  EXPECT_FALSE(FXPath::Append(path, "loginfo", 0).IsError());
  EXPECT_EQ(path, "/cache/loginfo");
  // An empty name is an error here and leaves the path alone, whereas CZuPath::Append accepts one
  // and returns the directory.
  EXPECT_EQ(FXErrorUtil::GetErrNo(FXPath::Append(path, "", 0)), EINVAL);
  EXPECT_EQ(path, "/cache/loginfo");

  const struct {
    const char* path;
    bool ok;
    const char* parent;
    const char* name;
  } cases[] = {
      {"/m/sql/db.bak", true, "/m/sql", "db.bak"},
      {"/db.bak", true, "/", "db.bak"},
      {"db.bak", true, "", "db.bak"},
      {"/m/dir/", true, "/m", "dir"},
      {"/", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The marker tells an untouched output from an empty one: "db.bak" succeeds with an empty
    // parent, while "/" fails and must not write the parent.
    std::string parent = "unset", name = "unset";
    CZuError result = FXPath::SplitParentPath(c.path, parent, name);
    EXPECT_EQ(!result.IsError(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parent, c.parent);
      EXPECT_EQ(name, c.name);
    } else {
      EXPECT_EQ(parent, "unset");
    }
  }
}

class PathFsTest : public TempDirTest {};

TEST_F(PathFsTest, ExistenceTests) {
  MakeFile("f");
  MakeDir("d");
  const struct {
    const char* relative;
    bool exists;
    bool isDirectory;
  } cases[] = {{"f", true, false}, {"d", true, true}, {"absent", false, false},
               {"f/under", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    std::string path = At(c.relative);
    EXPECT_EQ(CZuPath::Exists(path), c.exists);
    // Starts as the opposite of the expected answer, so a call that forgets to set it fails the
    // comparison.
    bool exists = !c.exists;
    EXPECT_FALSE(CZuPath::Exists(path, exists).IsError());
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(CZuPath::IsDirectory(path), c.isDirectory);
    EXPECT_EQ(FXFile::DoesFileExist(path), c.exists && !c.isDirectory);
    EXPECT_EQ(FXFolder::DoesFolderExist(path), c.isDirectory ? 1 : 0);
  }
}

TEST_F(PathFsTest, ExistsReportsFailuresOtherThanAbsence) {
  MakeFile("f");
  FaultyOs os;
  os.statErrno = EACCES;
  FXOsOverride override(os);
  // Starts true to show that a failed lookup also clears the answer.
  bool exists = true;
  CZuError result = CZuPath::Exists(At("f"), exists);
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), EACCES);
  EXPECT_FALSE(exists);
}

TEST_F(PathFsTest, RemoveFile) {
  MakeFile("f");
  MakeDir("d");
  EXPECT_FALSE(FXFile::RemoveFile(At("f")).IsError());
  EXPECT_FALSE(There("f"));
  CZuError missing = FXFile::RemoveFile(At("f"));
  EXPECT_EQ(FXErrorUtil::GetErrNo(missing), 2);
  // The low 16 bits carry the same 2 (ENOENT) that GetErrNo gives back.
  EXPECT_EQ(static_cast<uint32_t>(missing.GetErrorCode()), 0x80070002u);
  EXPECT_TRUE(FXFile::RemoveFile(At("d")).IsError());
  EXPECT_TRUE(There("d"));
}

}  // namespace
