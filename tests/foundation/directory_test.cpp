/*
 * Runs CZuDirectory against real trees made on disk: listing with wildcards, creating, removing,
 * testing for emptiness, space usage and the forms of Walk. Listings are collected into a map from
 * name to kind, so their order does not count, while walks are collected into vectors, so the
 * order of visits is part of what is checked. Failures are mostly compared by the errno that
 * FXErrorUtil::GetErrNo takes out of the returned error. For failures that are hard to cause on
 * disk, a test sets an errno in a FaultyOs and puts it in force with FXOsOverride, after the steps
 * that need the real system.
 */
#include "foundation/directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "faulty_os.h"
#include "temp_dir_fixture.h"

namespace {

class DirectoryTest : public TempDirTest {
 protected:
  // Every entry of root/relative matching pattern: name -> is a directory.
  std::map<std::string, bool> List(const std::string& relative, const std::string& pattern,
                                   bool caseInsensitive = false) {
    std::map<std::string, bool> seen;
    CZuDirectory listing;
    CZuError result = listing.Open(At(relative), pattern, caseInsensitive);
    EXPECT_FALSE(result.IsError()) << result.AsString();
    SZuDirEntry entry;
    bool done = false;
    for (;;) {
      result = listing.GetEntry(&entry, done);
      EXPECT_FALSE(result.IsError()) << result.AsString();
      // The end must be tested before the entry is used, since at the end GetEntry leaves the
      // previous entry in place. An error ends the loop too: it does not set done, so waiting for
      // done alone could go on for ever.
      if (result.IsError() || done) break;
      // A name delivered twice makes emplace return false, which the map alone would hide.
      EXPECT_TRUE(seen.emplace(entry.name.c_str(), entry.isDirectory).second) << entry.name;
    }
    return seen;
  }

  void MakeLogDir() {
    MakeDir("logs/sub");
    MakeFile("logs/1.al");
    MakeFile("logs/2.AL");
    MakeFile("logs/abc");
    MakeFile("logs/notes.al.txt");
    MakeFile("logs/.hidden");
    // The target is relative to the link's own folder, so the link leads to logs/sub. A failed
    // ASSERT here leaves only this helper, not the test that called it.
    ASSERT_EQ(symlink("sub", At("logs/link").c_str()), 0);
  }
};

using Listing = std::map<std::string, bool>;

// The link is expected as a directory, so a listing classifies a link by its target, unlike the
// walks below. A leading dot gets no special treatment: "*" also finds ".hidden". "?.*" wants a
// dot as the second character, so "1.al" fits but "notes.al.txt" does not.
TEST_F(DirectoryTest, ListingNeverYieldsDotEntriesAndHonoursPatterns) {
  MakeLogDir();
  const struct {
    const char* pattern;
    bool caseInsensitive;
    Listing expected;
  } cases[] = {
      {"*", false,
       {{"sub", true}, {"1.al", false}, {"2.AL", false}, {"abc", false},
        {"notes.al.txt", false}, {".hidden", false}, {"link", true}}},
      {"*.al", false, {{"1.al", false}}},
      {"*.al", true, {{"1.al", false}, {"2.AL", false}}},
      {"?.*", false, {{"1.al", false}, {"2.AL", false}}},
      {".*", false, {{".hidden", false}}},
      {"a?c", false, {{"abc", false}}},
      {"nothing*", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(List("logs", c.pattern, c.caseInsensitive), c.expected);
  }
  // An empty folder still holds "." and ".." on disk; neither may show up.
  EXPECT_EQ(List("logs/sub", "*"), Listing{});
}

TEST_F(DirectoryTest, EndOfListingLeavesTheEntryAndStaysEnded) {
  MakeDir("one");
  MakeFile("one/only");
  CZuDirectory listing;
  ASSERT_FALSE(listing.Open(At("one"), "*", false).IsError());
  SZuDirEntry entry;
  // Starts as true to prove that GetEntry clears it when it delivers an entry.
  bool done = true;
  ASSERT_FALSE(listing.GetEntry(&entry, done).IsError());
  ASSERT_FALSE(done);
  EXPECT_TRUE(entry.name == "only");
  // The second round asks again after the end was already reported: still no error, still done,
  // and the entry still holds the last name.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(listing.GetEntry(&entry, done).IsError());
    EXPECT_TRUE(done);
    EXPECT_TRUE(entry.name == "only");
  }
}

TEST_F(DirectoryTest, ListingFailures) {
  CZuDirectory listing;
  SZuDirEntry entry;
  bool done = false;
  // Reading needs a successful Open first. A listing that was never opened and one whose Open
  // failed both answer EBADF.
  EXPECT_EQ(FXErrorUtil::GetErrNo(listing.GetEntry(&entry, done)), EBADF);
  EXPECT_EQ(FXErrorUtil::GetErrNo(listing.Open(At("absent"), "*", false)), ENOENT);
  EXPECT_EQ(FXErrorUtil::GetErrNo(listing.GetEntry(&entry, done)), EBADF);

  MakeFile("d/f");
  ASSERT_FALSE(listing.Open(At("d"), "*", false).IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(listing.GetEntry(nullptr, done)), EINVAL);

  // The fault comes in after Open has succeeded, so it is the reading that fails. The error must
  // not look like a normal end of the listing, hence the check that done stays false.
  FaultyOs os;
  os.readDirErrno = EIO;
  FXOsOverride override(os);
  CZuError result = listing.GetEntry(&entry, done);
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), EIO);
  EXPECT_FALSE(done);
}

// The pattern must cover the whole name, which is why "x.al.bak" fails "*.al". "?" takes exactly
// one character, while "*" may take none. In "mississippi" the first star takes "m" and the second
// "issi", leaving "ppi" for the end of the pattern.
TEST_F(DirectoryTest, MatchWildcard) {
  const struct {
    const char* name;
    const char* pattern;
    bool caseInsensitive;
    bool match;
  } cases[] = {
      {"a", "*", false, true},          {"", "*", false, true},
      {"", "", false, true},            {"a", "", false, false},
      {"x.al", "*.al", false, true},    {"x.al.bak", "*.al", false, false},
      {"X.AL", "*.al", false, false},   {"X.AL", "*.al", true, true},
      {"aXbXc", "a*b*c", false, true},  {"aXbXd", "a*b*c", false, false},
      {"abc", "a?c", false, true},      {"ac", "a?c", false, false},
      {"mississippi", "*iss*ppi", false, true},
      {"abc", "abc**", false, true},    {"abcd", "abc", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CZuDirectory::MatchWildcard(c.name, c.pattern, c.caseInsensitive), c.match)
        << "[" << c.name << "] vs [" << c.pattern << "]";
  }
  // A null name matches nothing, not even "*", whereas an empty name does match it.
  EXPECT_FALSE(CZuDirectory::MatchWildcard(nullptr, "*", false));
}

TEST_F(DirectoryTest, CreateWithAndWithoutParents) {
  // Doubled and trailing slashes must not count as path parts of their own.
  EXPECT_FALSE(CZuDirectory::Create(At("x/y//z/"), true).IsError());
  EXPECT_TRUE(std::filesystem::is_directory(At("x/y/z")));
  EXPECT_FALSE(CZuDirectory::Create(At("x/y/z"), true).IsError());   // already there
  // An existing directory counts as success with or without the parents flag; only an existing
  // non-directory gives EEXIST.
  EXPECT_FALSE(CZuDirectory::Create(At("x/y/z"), false).IsError());

  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuDirectory::Create(At("p/q"), false)), ENOENT);
  MakeFile("file");
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuDirectory::Create(At("file"), false)), EEXIST);
  // EEXIST is what mkdir answers for the parent "file" itself; a mkdir of the child alone would
  // answer ENOTDIR.
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuDirectory::Create(At("file/sub"), true)), EEXIST);
  EXPECT_TRUE(CZuDirectory::Create("", true).IsError());

  FaultyOs os;
  os.mkdirErrno = EACCES;
  FXOsOverride override(os);
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuDirectory::Create(At("denied"), true)), EACCES);
}

TEST_F(DirectoryTest, RemoveReturnsErrorsInsteadOfThrowing) {
  MakeFile("tree/a/b/c.al", "x");
  MakeFile("tree/top");
  MakeFile("outside/keep", "kept");
  // The link points out of the tree, so a removal that followed it would delete outside/keep.
  ASSERT_EQ(symlink(At("outside").c_str(), At("tree/a/link").c_str()), 0);

  // The second argument allows removal of contents. Without it a folder that has entries is
  // refused and left as it was.
  CZuError notEmpty = CZuDirectory::Remove(At("tree"), false, false);
  EXPECT_EQ(FXErrorUtil::GetErrNo(notEmpty), ENOTEMPTY);
  EXPECT_TRUE(There("tree/top"));

  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuDirectory::Remove(At("tree/top"), true, false)), ENOTDIR);

  CZuError removed = CZuDirectory::Remove(At("tree"), true, false);
  EXPECT_FALSE(removed.IsError()) << removed.AsString();
  EXPECT_FALSE(There("tree"));
  EXPECT_EQ(Slurp("outside/keep"), "kept");  // the link went, not what it pointed at

  // The third argument decides what a missing folder means: ENOENT when false, success when true.
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuDirectory::Remove(At("tree"), true, false)), ENOENT);
  EXPECT_FALSE(CZuDirectory::Remove(At("tree"), true, true).IsError());

  MakeDir("empty");
  EXPECT_FALSE(CZuDirectory::Remove(At("empty"), false, false).IsError());
  EXPECT_FALSE(There("empty"));
}

// The file is made first, then directory reading is made to fail. The removal has to hand back
// that EIO, and the file deep in the tree must still be there.
TEST_F(DirectoryTest, RemoveStopsAtAnUnreadableSubfolder) {
  MakeFile("tree/a/b/c");
  FaultyOs os;
  os.readDirErrno = EIO;
  FXOsOverride override(os);
  CZuError result = CZuDirectory::Remove(At("tree"), true, false);
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), EIO);
  EXPECT_TRUE(There("tree/a/b/c"));
}

TEST_F(DirectoryTest, IsEmptyInBothForms) {
  MakeDir("empty");
  // A single hidden file is enough to make a folder count as not empty.
  MakeFile("full/.x");
  MakeFile("file");
  bool empty = false;

  ASSERT_FALSE(CZuDirectory::IsEmpty(At("empty"), empty).IsError());
  EXPECT_TRUE(empty);
  ASSERT_FALSE(CZuDirectory::IsEmpty(At("full"), empty).IsError());
  EXPECT_FALSE(empty);

  CZuError missing = CZuDirectory::IsEmpty(At("absent"), empty);
  EXPECT_EQ(static_cast<uint32_t>(missing.GetErrorCode()), 0x80070003u);
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuDirectory::IsEmpty(At("file"), empty)), ENOTDIR);

  // The short form has no way to report an error: it gives 1 just for an existing empty folder,
  // and 0 also for a missing path or a file. So 0 does not prove that the folder has entries.
  EXPECT_EQ(CZuDirectory::IsEmpty(At("empty")), 1);
  EXPECT_EQ(CZuDirectory::IsEmpty(At("full")), 0);
  EXPECT_EQ(CZuDirectory::IsEmpty(At("absent")), 0);
  EXPECT_EQ(CZuDirectory::IsEmpty(At("file")), 0);
}

TEST_F(DirectoryTest, SpaceUsage) {
  uint64_t total = 0, available = 0;
  // Only the relation between the figures is checked, since the sizes depend on the machine
  // running the test.
  ASSERT_FALSE(CZuDirectory::GetSpaceUsage(root_, total, available).IsError());
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuDirectory::GetSpaceUsage(At("absent"), total, available)),
            ENOENT);
}

}  // namespace

namespace {

// Records "name:depth:d" (a directory) or "name:depth:f" of every entry.
void RecordEverything(const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
  found.push_back(entry.name + ":" + std::to_string(entry.depth) + ":" +
                  (entry.isDirectory ? "d" : "f"));
}

// This form goes level by level: "inner" at depth 1 comes after every entry of depth 0, even after
// "link". Depth 0 means the entries of the starting folder itself. The link to "b" is recorded as
// "f"; entering it would list "inner" a second time.
TEST_F(DirectoryTest, WalkVisitsToTheDepthAskedInNameOrderAndNeverFollowsLinks) {
  MakeDir("w/b/inner/deeper");
  MakeDir("w/a");
  MakeFile("w/b/inner/f");
  MakeFile("w/c");
  ASSERT_EQ(symlink("b", At("w/link").c_str()), 0);
  const struct {
    int depth;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"a:0:d", "b:0:d", "c:0:f", "link:0:f"}},
      {1, {"a:0:d", "b:0:d", "c:0:f", "link:0:f", "inner:1:d"}},
      {5, {"a:0:d", "b:0:d", "c:0:f", "link:0:f", "inner:1:d", "deeper:2:d", "f:2:f"}},
  };
  for (const auto& c : cases) {
    // A fresh vector for each case, because the visitor appends to it.
    std::vector<std::string> found;
    CZuError err = CZuDirectory::Walk(At("w"), found, c.depth, true, RecordEverything);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(found, c.want) << "depth " << c.depth;
  }
}

TEST_F(DirectoryTest, WalkOfAMissingDirectoryFailsWithItsErrno) {
  std::vector<std::string> found;
  CZuError err = CZuDirectory::Walk(At("missing"), found, 0, true, RecordEverything);
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), ENOENT);
  EXPECT_TRUE(found.empty());
}

}  // namespace

namespace {

// Reaches the visitor through the walk's untyped context pointer, so the caller must pass exactly
// this type.
struct Visit {
  std::vector<std::string> seen;
  std::string stopAt;  // the visitor ends the walk here
};

CZuError RecordUntilStop(const CZuDirectory::WalkEntry& entry, void* context) {
  auto* visit = static_cast<Visit*>(context);
  // Recorded before the stop test, so the entry that ends the walk is itself in seen: stopping at
  // "deeper" leaves "deeper:2:d" last, and "f", "c" and "link" are not reached.
  visit->seen.push_back(entry.name + ":" + std::to_string(entry.depth) + ":" +
                        (entry.isDirectory ? "d" : "f"));
  if (entry.name == visit->stopAt) return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "found");
  return CZuError::Success();
}

// Pre-order: a folder's whole subtree before its next sibling; links are
// visited, never entered; the visitor's first error ends the walk and is
// its result.
TEST_F(DirectoryTest, PreOrderWalkEndsAtTheVisitorsFirstError) {
  MakeDir("w/b/inner/deeper");
  MakeDir("w/a");
  MakeFile("w/b/inner/f");
  MakeFile("w/c");
  ASSERT_EQ(symlink("b", At("w/link").c_str()), 0);
  // With depth 1 "inner" is visited but not opened, and it comes before "c", its parent's sibling.
  // Depth -1 sets no limit and gives the same visits as 5, which is deeper than this tree.
  const struct {
    int depth;
    std::string stopAt;
    std::vector<std::string> want;
    int errNo;
  } cases[] = {
      {0, "", {"a:0:d", "b:0:d", "c:0:f", "link:0:f"}, 0},
      {1, "", {"a:0:d", "b:0:d", "inner:1:d", "c:0:f", "link:0:f"}, 0},
      {5, "", {"a:0:d", "b:0:d", "inner:1:d", "deeper:2:d", "f:2:f", "c:0:f", "link:0:f"}, 0},
      {5, "deeper", {"a:0:d", "b:0:d", "inner:1:d", "deeper:2:d"}, 1001},
      {-1, "", {"a:0:d", "b:0:d", "inner:1:d", "deeper:2:d", "f:2:f", "c:0:f", "link:0:f"}, 0},
  };
  for (const auto& c : cases) {
    Visit visit{{}, c.stopAt};
    CZuError err = CZuDirectory::Walk(At("w"), &visit, c.depth, true, RecordUntilStop);
    // One comparison serves both outcomes: a successful walk gives 0, and a stopped one gives the
    // visitor's own 1001 unchanged.
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), c.errNo) << err.AsString();
    EXPECT_EQ(visit.seen, c.want) << "depth " << c.depth << " stop " << c.stopAt;
  }
}

}  // namespace

namespace {

struct CallbackVisit {
  std::vector<std::string> seen;
};

CZuError RecordDirectoryAndName(const char* directory, const char* name, bool isDirectory,
                                void* context) {
  // Builds folder, name and kind joined by bars, so the file "f" in w/b/inner becomes
  // "w/b/inner|f|f", where the last letter is the kind.
  static_cast<CallbackVisit*>(context)->seen.push_back(std::string(directory) + "|" + name +
                                                       (isDirectory ? "|d" : "|f"));
  return CZuError::Success();
}

// The callback form walks the same pre-order tree with no depth limit and
// names each entry's own folder; a link is a non-directory entry.
TEST_F(DirectoryTest, CallbackWalkGivesEachEntrysFolderAndNeverEntersALink) {
  MakeFile("w/b/inner/f");
  MakeFile("w/c");
  ASSERT_EQ(symlink("b", At("w/link").c_str()), 0);
  CallbackVisit visit;
  CZuError err = CZuDirectory::Walk(At("w"), &visit, -1, true, RecordDirectoryAndName);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  const std::string w = At("w");
  EXPECT_EQ(visit.seen, (std::vector<std::string>{w + "|b|d", w + "/b|inner|d", w + "/b/inner|f|f",
                                                   w + "|c|f", w + "|link|f"}));
}

}  // namespace
