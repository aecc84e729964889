// A restore never writes outside this machine's index cache: media files
// and item indexes with hostile names, a link inside the cache, content
// that does not match its index, folders outside the cache.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/restore_files.h"
#include "foundation/crc.h"
#include "foundation/directory.h"
#include "media_fixture.h"
#include "sitestore/site_store.h"

namespace {

using mediatest::MediaFixture;

struct TarEntry {
  std::string name;
  std::string data;
};

// A ustar archive of regular files.
std::string MakeTar(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const TarEntry& e : entries) {
    char header[512] = {};
    std::snprintf(header, 100, "%s", e.name.c_str());
    std::snprintf(header + 100, 8, "%07o", 0600);
    std::snprintf(header + 108, 8, "%07o", 0);
    std::snprintf(header + 116, 8, "%07o", 0);
    std::snprintf(header + 124, 12, "%011zo", e.data.size());
    std::snprintf(header + 136, 12, "%011o", 0);
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    tar.append(header, sizeof header);
    tar += e.data;
    tar.append((512 - e.data.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  return tar;
}

uint32_t Crc(const std::string& data) {
  CZuCRC32 crc;
  crc.UpdateCRC32(data.data(), data.size());
  return crc.GetCRC32();
}

class HostileRestoreTest : public MediaFixture {
 protected:
  // A closed archive file whose index lists items and whose media file holds
  // entries.
  uint64_t PlantArchive(const std::vector<SiteArchiveItem>& items,
                        const std::vector<TarEntry>& entries) {
    std::shared_ptr<SiteStore> store;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    SiteArchiveFile file;
    file.name = "IdxLogs_V1";
    file.client = ClientName();
    EXPECT_FALSE(store->CreateArchiveFile(file).IsError());
    EXPECT_FALSE(store->EndArchiveFile(file.afileId, true, items, 0).IsError());
    EXPECT_FALSE(CZuDirectory::Create(MediaDir(), false, 0700).IsError());
    std::ofstream(MediaFile(file.afileId), std::ios::binary) << MakeTar(entries);
    return file.afileId;
  }
};

TEST_F(HostileRestoreTest, NamesThatWouldLeaveTheCacheAreRefused) {
  const std::string data = "payload";
  const std::string outside = Root() + "/outside";
  ASSERT_FALSE(CZuDirectory::Create(outside, false).IsError());

  struct Case {
    const char* name;
    std::string indexed;  // the item index's name
    std::string entry;    // the media file's name
    uint32_t crc;
    const char* link;  // when set: cache/JobLogs is a link to this folder
  };
  const Case cases[] = {
      {"parent folder", "../escape.log", "../escape.log", Crc(data), nullptr},
      {"absolute", "/escape.log", "/escape.log", Crc(data), nullptr},
      {"parent inside", "JobLogs/../../escape.log", "JobLogs/../../escape.log", Crc(data), nullptr},
      {"entry not indexed", "JobLogs/a.log", "JobLogs/b.log", Crc(data), nullptr},
      {"through a link", "JobLogs/a.log", "JobLogs/a.log", Crc(data), "outside"},
      {"content differs", "JobLogs/a.log", "JobLogs/a.log", Crc(data) ^ 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(CachePath("JobLogs").c_str());  // the link of the case before
    ASSERT_FALSE(CZuDirectory::Remove(CachePath("JobLogs"), true, true).IsError());
    if (c.link != nullptr) {
      ASSERT_EQ(::symlink(outside.c_str(), CachePath("JobLogs").c_str()), 0);
    }
    SiteArchiveItem item;
    item.path = c.indexed;
    item.size = data.size();
    item.crc32 = c.crc;
    const uint64_t id = PlantArchive({item}, {{c.entry, data}});
    EXPECT_EQ(Restore(id, {"JobLogs"}), 0);
    EXPECT_FALSE(Exists(Root() + "/escape.log"));
    EXPECT_FALSE(Exists(cache_ + "/../escape.log"));
    EXPECT_TRUE(ListDir(outside).empty());
    if (c.link == nullptr) {
      EXPECT_TRUE(ListDir(CachePath("JobLogs")).empty());
    }
  }
}

// A folder that is not there yet appears whole or not at all, with no
// hidden folder left beside it; into a folder that is there, items are
// added beside what it holds.
TEST_F(HostileRestoreTest, AMissingFolderAppearsOnlyWhenEveryItemIsIn) {
  const std::string a = "job log a", b = "job log b";
  const std::string folder = "JobLogs/1/bs1/2/db1";
  struct Case {
    const char* name;
    bool folderThere;
    uint32_t crcOfB;
    int result;
    std::vector<std::string> listed;  // the folder's names afterwards
  };
  const Case cases[] = {
      {"missing, all good", false, Crc(b), 1, {"s1"}},
      {"missing, second item differs", false, Crc(b) ^ 1, 0, {}},
      {"there, all good", true, Crc(b), 1, {"kept.log", "s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(CZuDirectory::Remove(CachePath("JobLogs"), true, true).IsError());
    if (c.folderThere) {
      ASSERT_FALSE(CZuDirectory::Create(CachePath(folder), true).IsError());
      std::ofstream(CachePath(folder + "/kept.log")) << "kept";
    }
    const std::vector<SiteArchiveItem> items = {
        {folder + "/s1/a.log", a.size(), Crc(a)}, {folder + "/s1/b.log", b.size(), c.crcOfB}};
    const uint64_t id =
        PlantArchive(items, {{folder + "/s1/a.log", a}, {folder + "/s1/b.log", b}});
    EXPECT_EQ(Restore(id, {folder}), c.result);
    EXPECT_EQ(ListDir(CachePath(folder)), c.listed);
    EXPECT_EQ(ListDir(CachePath("JobLogs/1/bs1/2")),
              c.listed.empty() ? std::vector<std::string>{} : std::vector<std::string>{"db1"});
    if (c.result == 1) {
      EXPECT_EQ(ReadFile(CachePath(folder + "/s1/a.log")), a);
      EXPECT_EQ(ReadFile(CachePath(folder + "/s1/b.log")), b);
    }
  }
}

// A missing folder whose parent is a link out of the cache is refused, and
// nothing there (not even what bears this restore's own hidden name) is
// touched.
TEST_F(HostileRestoreTest, AMissingFolderBehindALinkIsRefusedAndNothingOutsideIsRemoved) {
  const std::string outside = Root() + "/outside";
  const std::string planted = outside + "/.db1." + std::to_string(::getpid()) + ".part";
  ASSERT_FALSE(CZuDirectory::Create(planted, true).IsError());
  std::ofstream(planted + "/keep") << "keep";
  ASSERT_FALSE(CZuDirectory::Remove(CachePath("JobLogs"), true, true).IsError());
  ASSERT_FALSE(CZuDirectory::Create(CachePath("JobLogs/1/bs1"), true).IsError());
  ASSERT_EQ(::symlink(outside.c_str(), CachePath("JobLogs/1/bs1/2").c_str()), 0);
  const std::string folder = "JobLogs/1/bs1/2/db1";
  const std::string data = "job log";
  const uint64_t id =
      PlantArchive({{folder + "/a.log", data.size(), Crc(data)}}, {{folder + "/a.log", data}});
  EXPECT_EQ(Restore(id, {folder}), 0);
  EXPECT_EQ(ReadFile(planted + "/keep"), "keep");
  EXPECT_EQ(ListDir(outside), std::vector<std::string>{".db1." + std::to_string(::getpid()) + ".part"});
}

TEST_F(HostileRestoreTest, FoldersOutsideTheCacheAreNotRestoredInto) {
  TXRestoreFiles restore;
  ASSERT_EQ(restore.init("host", "host", "default", 0, 0, 0, 12, 1, 2, 0), 1);
  const std::string refused[] = {"/tmp", cache_ + "/../machines", cache_ + "X", "", "relative"};
  for (const std::string& folder : refused) {
    const char* paths[] = {folder.c_str()};
    EXPECT_EQ(restore.setRestoreParameters(paths, 1, nullptr, nullptr, 1, 0), 0) << folder;
  }
  ArchiveFileId_t id;
  id.archiveFileId = 1;
  EXPECT_EQ(restore.restoreAllFiles(id), 0);  // no folder was taken
  EXPECT_EQ(restore.finalize(0, 0), 1);

  TXRestoreFiles elsewhere;
  ASSERT_EQ(elsewhere.setFocusClientName("another-machine"), 1);
  EXPECT_EQ(elsewhere.init("host", "host", "default", 0, 0, 0, 12, 1, 2, 0), 0);
}

}  // namespace
