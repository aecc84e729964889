// Archive files on the site's media folder: what they hold, how they fail,
// several processes writing at once, and what a restore brings back or
// refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/restore_files.h"
#include "foundation/directory.h"
#include "foundation/os.h"
#include "media_fixture.h"
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"
#include "testsupport/publication_log.h"
#include "testsupport/wait_until.h"

namespace {

using mediatest::MediaFixture;

// A file of two databases' job logs, sized around the writer's buffers.
const std::map<std::string, size_t> kFiles = {
    {"JobLogs/bs/db1/J4711/1.log", 0},
    {"JobLogs/bs/db1/J4711/2.log", 1},
    {"JobLogs/bs/db1/J4711/sub/3.log", 256 * 1024 + 7},
    {"JobLogs/bs/db2/J4711/1.log", 64 * 1024},
    {"JobLogs/bs/db2/J4711/collect_file.txt", 1000},
};

// Shared ground for the tests below: `kFiles` is the one table behind the cache files written, the
// names archived and the listing expected. A test writes the files, archives `Names()`, then
// checks the result from three independent sides: the site store's record, the system tar's
// listing of the media file, and the bytes a restore puts back into the cache.
class ArchiveMediaTest : public MediaFixture {
 protected:
  // Names come out in the map's key order, so already sorted; comparisons with `TarList` rely on
  // that. Tests also index into the result: `Names()[2]` is `sub/3.log`, the largest file with
  // 262151 bytes.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, size] : kFiles) names.push_back(name);
    return names;
  }

  // The returned bytes are the reference for a restore. Tests delete the cache copies, so the
  // contents have to be held in memory to compare against.
  std::map<std::string, std::string> WriteAll() {
    std::map<std::string, std::string> contents;
    for (const auto& [name, size] : kFiles) contents[name] = WriteCacheFile(name, size);
    return contents;
  }

  // Uses EXPECT checks because gtest's ASSERT macros need a function returning void. A record that
  // is not found therefore fails the test but still comes back as a default-constructed value.
  SiteArchiveFile Record(uint64_t afileId) {
    std::shared_ptr<SiteStore> store;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    bool found = false;
    SiteArchiveFile file;
    EXPECT_FALSE(store->GetArchiveFile(afileId, found, file).IsError());
    EXPECT_TRUE(found);
    return file;
  }

  // What `tar -tf` lists of the media file.
  std::vector<std::string> TarList(uint64_t afileId) {
    testsupport::ChildProcess tar;
    std::string error;
    EXPECT_TRUE(tar.Start({"/usr/bin/tar", "-tf", MediaFile(afileId)}, Root() + "/tar.err", error))
        << error;
    std::string line;
    // No name in `kFiles` contains the byte 0x01, so no listed entry can match. The call is made
    // for its waiting alone and its result is dropped; the verdict comes from the exit status
    // below.
    tar.WaitForLine("\x01", line, testsupport::kWaitGuard);
    int status = -1;
    EXPECT_TRUE(tar.WaitForExit(status, testsupport::kWaitGuard)) << "tar did not end";
    EXPECT_EQ(status, 0) << ReadFile(Root() + "/tar.err");
    std::vector<std::string> lines = tar.Lines();
    // Sorting takes the order of entries inside the tar out of the comparison, since `Names()` is
    // sorted as well.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(ArchiveMediaTest, TwoDatabasesBackedUpListRestoreByteIdentical) {
  const std::map<std::string, std::string> contents = WriteAll();
  int closed = -1;
  const uint64_t id = Archive(Names(), closed);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(closed, 0);

  const SiteArchiveFile record = Record(id);
  EXPECT_EQ(record.name, "IdxLogs_V1");
  EXPECT_EQ(record.state, "closed");
  // Five files give a count of five: the zero-length `1.log` counts as an item like the others.
  EXPECT_EQ(record.itemCount, kFiles.size());
  EXPECT_EQ(record.jobId, 4711);
  EXPECT_EQ(TarList(id), Names());
  struct stat st {};
  ASSERT_EQ(::stat(MediaDir().c_str(), &st), 0);
  // The mask drops the file type bits of `st_mode`, leaving the permissions: the folder, and the
  // file below, are open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(MediaFile(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> mediaNames = ListDir(MediaDir());
  // Comparing the whole listing, not just looking for `<id>.tar`, also shows that no temporary was
  // left beside it.
  EXPECT_EQ(mediaNames, (std::vector<std::string>{std::to_string(id) + ".tar"}));

  // Only what lies under the folders asked for comes back.
  ASSERT_FALSE(CZuDirectory::Remove(CachePath("JobLogs"), true, true).IsError());
  ASSERT_EQ(Restore(id, {"JobLogs/bs/db2"}), 1);
  EXPECT_FALSE(Exists(CachePath("JobLogs/bs/db1")));
  EXPECT_EQ(ReadFile(CachePath("JobLogs/bs/db2/J4711/1.log")),
            contents.at("JobLogs/bs/db2/J4711/1.log"));

  // Clears what the first restore brought back, so that the db2 files checked below can only come
  // from the second one.
  ASSERT_FALSE(CZuDirectory::Remove(CachePath("JobLogs"), true, true).IsError());
  ASSERT_EQ(Restore(id, {"JobLogs/bs/db1", "JobLogs/bs/db2"}), 1);
  for (const auto& [name, bytes] : contents) {
    EXPECT_TRUE(Exists(CachePath(name))) << name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the name and not up to 262151 bytes of
    // content.
    EXPECT_TRUE(ReadFile(CachePath(name)) == bytes) << name << " differs";
  }
}

TEST_F(ArchiveMediaTest, AnItemThatCannotBeReadLeavesTheArchiveFileFailedAndNotRestorable) {
  // Refuses to open one file, as a file without read permission would.
  class DenyOs : public FXPosixOs {
   public:
    // Both ways of opening are overridden, by path and relative to a folder descriptor, so the
    // refusal holds whichever one the reader uses. `errno` has to be set because callers learn the
    // reason for a -1 from it.
    int Open(const char* path, int flags, mode_t mode) override {
      if (std::strstr(path, "denied") != nullptr) {
        errno = EACCES;
        return -1;
      }
      return FXPosixOs::Open(path, flags, mode);
    }
    int Openat(int dirFd, const char* name, int flags, mode_t mode) override {
      if (std::strstr(name, "denied") != nullptr) {
        errno = EACCES;
        return -1;
      }
      return FXPosixOs::Openat(dirFd, name, flags, mode);
    }
  };
  WriteAll();
  WriteCacheFile("JobLogs/bs/db1/J4711/denied.log", 10);
  ASSERT_FALSE(CZuDirectory::Create(CachePath("JobLogs/bs/db1/folder"), true).IsError());
  // The leading `..` puts this file and the next one beside the cache folder, not in it. They
  // exist and are readable, so a failure in those cases is due to where they lie.
  WriteCacheFile("../outside.log", 10);
  WriteCacheFile("../outside/far.log", 10);
  // Through this link `out/far.log` has a name without any `..`, yet it resolves outside the
  // cache. Checking the text of the name alone would let it pass.
  std::filesystem::create_directory_symlink(CachePath("../outside"), CachePath("JobLogs/bs/db1/out"));
  std::filesystem::create_symlink(CachePath("../outside.log"), CachePath("JobLogs/bs/db1/link.log"));

  struct Case {
    const char* name;
    std::string bad;
  };
  const Case cases[] = {
      {"unreadable", "JobLogs/bs/db1/J4711/denied.log"},
      {"missing", "JobLogs/bs/db1/J4711/gone.log"},
      {"a folder", "JobLogs/bs/db1/folder"},
      {"outside the cache", "../outside.log"},
      {"behind a link to a folder outside", "JobLogs/bs/db1/out/far.log"},
      {"a link to a file outside", "JobLogs/bs/db1/link.log"},
  };
  DenyOs denyOs;
  // Stays in force for all the cases, but only names containing "denied" are affected. `denyOs` is
  // declared first and so outlives the override that refers to it.
  FXOsOverride useDenyOs(denyOs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names = Names();
    // The bad name goes in third, after two good items and before three more. The failure thus
    // hits an archive file already begun, and the good items that follow must not turn it back
    // into a success.
    names.insert(names.begin() + 2, c.bad);
    // Starts at the success value, so the check below passes only if `Archive` really reported a
    // failure. Tests expecting success start from -1 for the same reason.
    int closed = 0;
    const uint64_t id = Archive(names, closed);
    ASSERT_NE(id, 0u);
    EXPECT_NE(closed, 0);
    const SiteArchiveFile record = Record(id);
    EXPECT_EQ(record.state, "failed");
    // Zero even though two good items preceded the bad one.
    EXPECT_EQ(record.itemCount, 0u);
    EXPECT_FALSE(Exists(MediaFile(id)));
    EXPECT_EQ(Restore(id, {"JobLogs"}), 0);
  }
  const std::vector<std::string> mediaNames = ListDir(MediaDir());
  // `mediaNames[0]` is evaluated only when the check fails, as gtest skips the streamed message on
  // success; an empty vector is therefore not indexed.
  EXPECT_TRUE(mediaNames.empty()) << "a failed archive file left " << mediaNames[0];
}

TEST_F(ArchiveMediaTest, TwoProcessesWriteArchiveFilesToOneSiteAtOnce) {
  const std::map<std::string, std::string> contents = WriteAll();
  {
    // The block destroys this store before the fork, so the children do not inherit the object and
    // each works through its own.
    std::unique_ptr<SiteStore> store;  // site.db ready before the children start
    ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
  }
  constexpr int kChildren = 2;
  constexpr int kEach = 5;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    // The child reports its number of failed rounds, at most 5, as its exit status. `_exit` skips
    // destructors and exit handlers, so the child does not run the fixture's cleanup on folders
    // the parent still uses.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        int closed = -1;
        if (Archive(Names(), closed) == 0 || closed != 0) ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    // WNOHANG makes `waitpid` return 0 while the child runs, so the wait is a poll bounded by the
    // guard, and a child stuck on a lock fails the test instead of hanging it.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, testsupport::kWaitGuard,
        "an archiving child to end"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const std::vector<std::string> mediaNames = ListDir(MediaDir());
  // Two children with five rounds each must leave 10 files. Had two archive files been given the
  // same id they would share one name, and the count would fall short.
  ASSERT_EQ(mediaNames.size(), static_cast<size_t>(kChildren * kEach));
  for (const std::string& name : mediaNames) {
    // `stoull` stops at the first character that is no digit, so `12.tar` yields 12.
    const uint64_t id = std::stoull(name);
    EXPECT_EQ(Record(id).state, "closed");
    EXPECT_EQ(TarList(id), Names());
  }
  ASSERT_FALSE(CZuDirectory::Remove(CachePath("JobLogs"), true, true).IsError());
  ASSERT_EQ(Restore(std::stoull(mediaNames.back()), {"JobLogs"}), 1);
  for (const auto& [name, bytes] : contents) EXPECT_TRUE(ReadFile(CachePath(name)) == bytes);
}

// Closing: the rename into the media folder is synced before the archive
// manager records the file closed (checked where the folder is synced).
TEST_F(ArchiveMediaTest, TheMediaFolderIsSyncedBeforeTheArchiveFileIsRecordedClosed) {
  struct WatchSyncs : FXPosixOs {
    std::string mediaDir;
    std::function<std::string(uint64_t)> stateOf;
    std::vector<std::string> seen;  // at each sync of the media folder: "<name> <state>"
    int Fsync(int fd) override {
      struct stat st {}, media {};
      // `Fsync` receives only a descriptor, so the media folder is recognised by being a directory
      // with the same inode as `mediaDir`. The states are noted before the real sync runs, which
      // makes them the states at that moment.
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
          ::stat(mediaDir.c_str(), &media) == 0 && st.st_ino == media.st_ino) {
        for (const std::string& name : ListDir(mediaDir)) {
          // Hidden names are temporaries; `stoull` would also throw on a leading dot.
          if (name[0] == '.') continue;
          seen.push_back(name + " " + stateOf(std::stoull(name)));
        }
        seen.push_back("synced");
      }
      return FXPosixOs::Fsync(fd);
    }
  } os;
  os.mediaDir = MediaDir();
  os.stateOf = [this](uint64_t afileId) { return Record(afileId).state; };
  WriteAll();
  int closed = -1;
  uint64_t id = 0;
  {
    FXOsOverride watch(os);
    id = Archive(Names(), closed);
  }
  ASSERT_EQ(closed, 0);
  // For id 1 the log must read `1.tar open`, `synced`. A sync ahead of the rename would lack the
  // `.tar` entry, and a record closed too early would show `closed` in its place.
  EXPECT_EQ(os.seen, (std::vector<std::string>{std::to_string(id) + ".tar open", "synced"}))
      << "the media folder was not synced between the rename and the closed record";
  EXPECT_EQ(Record(id).state, "closed");
}

// The media file itself is published durably: written, its temporary
// synced, renamed, the media folder synced.
TEST_F(ArchiveMediaTest, TheMediaFileIsSyncedRenamedAndItsFolderSynced) {
  WriteAll();
  PublicationLog os;
  int closed = -1;
  uint64_t id = 0;
  {
    FXOsOverride watch(os);
    id = Archive(Names(), closed);
  }
  ASSERT_EQ(closed, 0);
  EXPECT_EQ(os.StepsOf(MediaFile(id)), PublicationLog::Durable());
}

// Large archive files are sent on to the disk in ranges while written,
// one range after the other from the start; the publication still syncs.
// A range the disk refuses fails the archive file as a failed write does.
TEST_F(ArchiveMediaTest, WritebackRunsAheadOfThePublicationAndItsFailureFailsTheFile) {
  struct WatchWriteback : PublicationLog {
    int failWith = 0;
    std::vector<std::pair<off_t, off_t>> ranges;
    int StartWriteback(int fd, off_t offset, off_t len) override {
      // Noted before the failure is injected, so the failing run too can show that writeback was
      // attempted.
      ranges.emplace_back(offset, len);
      if (failWith != 0) {
        errno = failWith;
        return -1;
      }
      return PublicationLog::StartWriteback(fd, offset, len);
    }
  };
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back("JobLogs/bs/db1/J4711/big" + std::to_string(i) + ".log");
    // Three files of 4194317 bytes make 12582951 bytes of content, just over 12 MiB, enough for
    // writeback to start.
    WriteCacheFile(names.back(), (4u << 20) + 13);
  }
  for (int failWith : {0, EIO}) {
    SCOPED_TRACE(failWith);
    WatchWriteback os;
    os.failWith = failWith;
    int closed = -1;
    uint64_t id = 0;
    {
      FXOsOverride watch(os);
      id = Archive(names, closed);
    }
    ASSERT_NE(id, 0u);
    ASSERT_FALSE(os.ranges.empty());
    if (failWith != 0) {
      EXPECT_NE(closed, 0);
      EXPECT_EQ(Record(id).state, "failed");
      EXPECT_FALSE(Exists(MediaFile(id)));
      continue;
    }
    ASSERT_EQ(closed, 0);
    // Each range must begin where the one before ended, the first at 0, so a gap or an overlap
    // shows up as a wrong offset.
    off_t next = 0;
    for (const auto& [offset, len] : os.ranges) {
      EXPECT_EQ(offset, next);
      EXPECT_GT(len, 0);
      next = offset + len;
    }
    EXPECT_EQ(os.ranges.size(), 1u);
    EXPECT_EQ(os.StepsOf(MediaFile(id)), PublicationLog::Durable());
    EXPECT_EQ(Record(id).state, "closed");
  }
}

// Restored items are published durably: a file restored into a folder
// that is there is synced, renamed and its folder synced, each folder made
// for it synced in its parent first; a folder restored whole is flushed
// with one syncfs, then published the same way.
TEST_F(ArchiveMediaTest, RestoredFilesAndFoldersArePublishedDurably) {
  WriteAll();
  int closed = -1;
  const uint64_t id = Archive(Names(), closed);
  ASSERT_EQ(closed, 0);
  // Each row removes more than the last: one file, then a database's folder, then the whole tree.
  // In the second row the db1 files are still there but are restored again, hence the three db1
  // syncs ahead of `mkdir db2`; each new folder is then synced in its parent before anything goes
  // into it.
  const struct {
    const char* remove;   // cache-relative, removed before the restore
    const char* folder;   // asked for
    const char* published;
    std::vector<std::string> steps;
    // Paths in `folders` are relative to this one, so `fsync .` is the sync of `JobLogs/bs` itself
    // after `mkdir db2`.
    const char* below;                 // cache-relative; the folder steps are seen from here
    std::vector<std::string> folders;  // (none checked without below)
  } rows[] = {
      {"JobLogs/bs/db2/J4711/1.log", "JobLogs", "JobLogs/bs/db2/J4711/1.log",
       PublicationLog::Durable(), nullptr, {}},
      {"JobLogs/bs/db2", "JobLogs", "JobLogs/bs/db2/J4711/1.log", PublicationLog::Durable(),
       "JobLogs/bs",
       {"fsync db1/J4711", "fsync db1/J4711", "fsync db1/J4711/sub", "mkdir db2", "fsync .",
        "mkdir db2/J4711", "fsync db2", "fsync db2/J4711", "fsync db2/J4711"}},
      {"JobLogs", "JobLogs", "JobLogs", {"syncfs", "fsync file", "rename", "fsync folder"},
       nullptr, {}},
  };
  // The rows run in order on one cache: each relies on the restore before it having put everything
  // back.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.remove);
    std::filesystem::remove_all(CachePath(row.remove));
    ASSERT_FALSE(Exists(CachePath(row.remove)));
    PublicationLog os;
    {
      FXOsOverride watch(os);
      ASSERT_EQ(Restore(id, {row.folder}), 1);
    }
    EXPECT_EQ(os.StepsOf(CachePath(row.published)), row.steps);
    if (row.below != nullptr) {
      EXPECT_EQ(os.FolderSteps(CachePath(row.below)), row.folders);
    }
  }
}

// A writer killed mid-write: at the next start its open archive files are
// failed and its hidden temporaries removed; a live writer's are kept, and
// names of other forms are not touched.
TEST_F(ArchiveMediaTest, ArchiveFilesOfAWriterGoneAreFailedAndTheirTemporariesRemoved) {
  WriteAll();
  {
    std::unique_ptr<SiteStore> store;  // site.db ready before the child starts
    ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
  }
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // Allocates, writes one item and dies as a killed process would.
    auto* archive = new TXArchive(nullptr, false, nullptr);
    archive->SetJobID(4711);
    ArchFileOffsets offsets;
    const bool ok = archive->AllocateArchiveFileId(0, offsets) == 0 &&
                    archive->AddItem(CachePath(Names()[2])) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                     testsupport::kWaitGuard, "the writing child to end"));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> names = ListDir(MediaDir());
  ASSERT_EQ(names.size(), 1u);
  const std::string deadTemp = names[0];
  // Skips the leading dot; `stoull` then reads the digits up to the next dot, so `.7.tar` and
  // whatever follows would give 7.
  const uint64_t deadId = std::stoull(deadTemp.substr(1));

  TXArchive live(nullptr, false, nullptr);
  live.SetJobID(4711);
  ArchFileOffsets offsets;
  ASSERT_EQ(live.AllocateArchiveFileId(0, offsets), 0);
  // Near misses of a temporary's name: one without an id, one with a letter in the third place,
  // one ending in `.partial`, and one lacking the leading dot. All four must survive.
  for (const char* other : {".notes", ".7.tar.x.part", ".7.tar.1.partial", "7.tar.99999999.part"})
    std::ofstream(MediaDir() + "/" + other) << "kept";

  ASSERT_FALSE(FailAbandonedArchiveFiles(ClientName()).IsError());
  EXPECT_EQ(Record(deadId).state, "failed");
  EXPECT_EQ(Record(live.GetArchiveFileId()).state, "open");
  names = ListDir(MediaDir());
  EXPECT_EQ(std::count(names.begin(), names.end(), deadTemp), 0) << "the dead writer's temporary";
  // Six names were there: the dead writer's temporary, the live one's and the four others.
  // Removing just the first leaves five.
  EXPECT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
  // The live writer can still finish, which shows that the cleanup left its temporary and its
  // record usable.
  ASSERT_EQ(live.CloseArchiveFile(), 0);
  EXPECT_EQ(Record(live.GetArchiveFileId()).state, "closed");
}

// The OS of a writer killed right after its media file was renamed into
// place, before site.db heard of the close.
class DieAfterPublishOs : public FXPosixOs {
 public:
  // The real rename runs first, so the process dies with the file already under its final name.
  // Renames that fail or lead to other names pass through unchanged.
  int Rename(const char* from, const char* to) override {
    const int renamed = FXPosixOs::Rename(from, to);
    if (renamed == 0 && std::string(to).ends_with(".tar")) ::_exit(0);
    return renamed;
  }
};

TEST_F(ArchiveMediaTest, AMediaFilePublishedByAWriterGoneBeforeItsCloseIsRemovedWithItsRecordFailed) {
  WriteAll();
  {
    std::unique_ptr<SiteStore> store;  // site.db ready before the child starts
    ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
  }
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    DieAfterPublishOs os;
    // Installed after the fork, so it acts in the child only. The exit status tells the parent how
    // far the child got: 0 is death at the rename, 1 a failed setup, 2 a close that returned.
    FXOsOverride seam(os);
    auto* archive = new TXArchive(nullptr, false, nullptr);
    archive->SetJobID(4711);
    ArchFileOffsets offsets;
    if (archive->AllocateArchiveFileId(0, offsets) != 0 ||
        archive->AddItem(CachePath(Names()[2])) != 0)
      ::_exit(1);
    (void)archive->CloseArchiveFile();
    ::_exit(2);
  }
  int status = -1;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                     testsupport::kWaitGuard, "the writing child to end"));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died at the rename";
  std::vector<std::string> names = ListDir(MediaDir());
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  const uint64_t cutId = std::stoull(names[0]);
  // Rebuilding the name from the id rules out a temporary or any extra suffix: the file really was
  // published.
  ASSERT_EQ(names[0], std::to_string(cutId) + ".tar");
  // The state the cleanup has to resolve: a complete media file under its final name whose record
  // still says open.
  EXPECT_EQ(Record(cutId).state, "open");

  ASSERT_FALSE(FailAbandonedArchiveFiles(ClientName()).IsError());
  EXPECT_EQ(Record(cutId).state, "failed");
  // Here the leftover carries a final name, not a temporary's, so the cleanup must also remove the
  // published file of a record it fails.
  EXPECT_TRUE(ListDir(MediaDir()).empty())
      << "a failed archive file left published: " << ::testing::PrintToString(ListDir(MediaDir()));
}

}  // namespace
