// An item is checked and read on one descriptor, opened from its root one
// component at a time without following a link: a folder on its path
// swapped for a link to an outside folder as the item is opened, or an item
// of another user (a hard link to another's file), is refused and nothing
// outside reaches media. Both roads: index cache items and swept items.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/os.h"
#include "media_fixture.h"
#include "sitestore/site_store.h"

namespace {

using mediatest::MediaFixture;

enum class Fault { kNone, kFolderSwappedForLink, kOtherOwner };

// Replaces folder by a link to outside when an open first reaches into it
// (by a whole path, or by its name below its parent), and makes the item
// named leaf look owned by another user.
class HostileOs : public FXPosixOs {
 public:
  HostileOs(Fault fault, std::string folder, std::string outside, std::string leaf)
      : fault_(fault), folder_(std::move(folder)), outside_(std::move(outside)),
        leaf_(std::move(leaf)) {}

  int Open(const char* path, int flags, mode_t mode) override {
    if (std::string(path).rfind(folder_ + "/", 0) == 0) Swap();
    return Note(path, FXPosixOs::Open(path, flags, mode));
  }
  int Openat(int dirFd, const char* name, int flags, mode_t mode) override {
    if (folder_.compare(folder_.rfind('/') + 1, std::string::npos, name) == 0) Swap();
    return Note(name, FXPosixOs::Openat(dirFd, name, flags, mode));
  }
  int Fstat(int fd, struct stat* st) override {
    const int rc = FXPosixOs::Fstat(fd, st);
    if (rc == 0 && fault_ == Fault::kOtherOwner && fd == itemFd_) st->st_uid = ::geteuid() + 1;
    return rc;
  }

 private:
  void Swap() {
    if (fault_ != Fault::kFolderSwappedForLink || swapped_) return;
    swapped_ = true;
    std::filesystem::rename(folder_, folder_ + ".moved");
    std::filesystem::create_directory_symlink(outside_, folder_);
  }
  int Note(const std::string& path, int fd) {
    if (fd >= 0 && path.size() >= leaf_.size() &&
        path.compare(path.size() - leaf_.size(), leaf_.size(), leaf_) == 0)
      itemFd_ = fd;
    return fd;
  }

  Fault fault_;
  std::string folder_;
  std::string outside_;
  std::string leaf_;
  bool swapped_ = false;
  int itemFd_ = -1;
};

class ConfinedItemTest : public MediaFixture {
 protected:
  // One archive file of job 4711 holding item (a swept item of sweepRoot
  // when given): the archive file's record.
  SiteArchiveFile ArchiveOne(const std::string& item, const std::string& sweepRoot) {
    TXArchive archive(nullptr, false, nullptr);
    archive.SetDataType(9);
    archive.SetAppID(12);
    archive.SetJobID(4711);
    archive.SetBackupLevel(64);
    archive.SetArchiveFileName("DBLOGBACKUP");
    ArchFileOffsets offsets;
    EXPECT_EQ(archive.AllocateArchiveFileId(0, offsets), 0);
    const int added =
        sweepRoot.empty() ? archive.AddItem(item) : archive.AddSweptItem(sweepRoot, item);
    const int closed = archive.CloseArchiveFile();
    EXPECT_EQ(added == 0, closed == 0);
    std::shared_ptr<SiteStore> store;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    bool found = false;
    SiteArchiveFile file;
    EXPECT_FALSE(store->GetArchiveFile(archive.GetArchiveFileId(), found, file).IsError());
    return file;
  }
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(ConfinedItemTest, AnItemIsReadOnlyFromTheDescriptorItsChecksWereMadeOn) {
  const std::string outside = Root() + "/outside";
  Write(outside + "/x.log", "outside bytes");
  struct Case {
    const char* name;
    bool swept;
    Fault fault;
  };
  const Case cases[] = {
      {"cache item", false, Fault::kNone},
      {"cache item, folder swapped for a link", false, Fault::kFolderSwappedForLink},
      {"cache item of another user", false, Fault::kOtherOwner},
      {"swept item", true, Fault::kNone},
      {"swept item, folder swapped for a link", true, Fault::kFolderSwappedForLink},
      {"swept item of another user", true, Fault::kOtherOwner},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sweepRoot = c.swept ? Root() + "/m1/TX_APP_DUMPS/G" : "";
    const std::string folder = (c.swept ? sweepRoot + "/sub" : CachePath("JobLogs/bs/db1")) +
                               "/J" + std::to_string(++round);
    const std::string item = folder + "/x.log";
    Write(item, "inside bytes");
    HostileOs os(c.fault, folder, outside, "x.log");
    SiteArchiveFile file;
    {
      FXOsOverride hostile(os);
      file = ArchiveOne(item, sweepRoot);
    }
    const std::string media = ReadFile(MediaFile(file.afileId));
    EXPECT_EQ(media.find("outside bytes"), std::string::npos) << "nothing outside reaches media";
    if (c.fault == Fault::kNone) {
      EXPECT_EQ(file.state, "closed");
      EXPECT_NE(media.find("inside bytes"), std::string::npos);
    } else {
      EXPECT_EQ(file.state, "failed") << "the item is refused";
      EXPECT_FALSE(Exists(MediaFile(file.afileId)));
    }
    EXPECT_EQ(ReadFile(outside + "/x.log"), "outside bytes");
  }
}

}  // namespace
