// Fuzz target: a media archive file as the restore reads it (damaged tar
// headers and data). The process plays one machine of a site in its private
// folder; each input becomes the media file of a closed archive file whose
// item index lists kItems, and TXRestoreFiles restores the items' folder
// twice: once into a cache without it (staged in a hidden folder, renamed
// into place) and once over it (each item through a temporary). Either the
// restore answers 1 and every item is in place with its indexed bytes, or
// it answers 0 and the staged folder is gone. Never a temporary left, never
// a file outside the folder asked for, never one outside the site.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "backup/restore_files.h"
#include "foundation/crc.h"
#include "fuzz_site.h"
#include "fuzz_target.h"
#include "private_folder.h"
#include "sitestore/site_store.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolder = "JobLogs/2/set1/job_9/db1";

struct Item {
  const char* path;  // relative to kFolder
  std::string bytes;
};

const std::vector<Item>& Items() {
  static const std::vector<Item> items = {
      {"a.log", "alpha log\nalpha log\nalpha log\n"},
      {"b.log", std::string(1000, 'b')},
      {"sub/c.log", ""},
  };
  return items;
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) lmfuzz::Broken("cannot write a site file");
}

uint64_t PlantArchiveFile(const lmfuzz::FuzzSite& site, const uint8_t* data, size_t size) {
  std::shared_ptr<SiteStore> store;
  SiteArchiveFile file;
  file.name = "IdxLogs_V1";
  file.client = site.client;
  std::vector<SiteArchiveItem> items;
  for (const Item& item : Items()) {
    CZuCRC32 crc;
    crc.UpdateCRC32(item.bytes.data(), item.bytes.size());
    items.push_back({std::string(kFolder) + "/" + item.path, item.bytes.size(), crc.GetCRC32(), 0,
                     false});
  }
  if (SiteStore::Shared(store).IsError() || store->CreateArchiveFile(file).IsError() ||
      store->EndArchiveFile(file.afileId, true, items, size).IsError())
    lmfuzz::Broken("cannot record the archive file");
  WriteFile(site.root + "/media/" + std::to_string(file.afileId) + ".tar",
            std::string(reinterpret_cast<const char*>(data), size));
  return file.afileId;
}

int Restore(const lmfuzz::FuzzSite& site, uint64_t afileId) {
  TXRestoreFiles restore;
  if (restore.setFocusClientName(site.client) != 1 ||
      restore.init("host", "host", "default", 0, 0, 0, 12, 1, 2, 0) != 1)
    lmfuzz::Broken("the restore job did not start");
  const std::string folder = site.cache + "/" + kFolder;
  const char* paths[] = {folder.c_str()};
  const int words[] = {5};
  if (restore.setRestoreParameters(paths, 1, nullptr, words, 1, 0) != 1)
    lmfuzz::Broken("the folder was refused");
  ArchiveFileId_t id;
  id.hubgroupId = 2;
  id.archiveFileId = static_cast<uint32_t>(afileId);
  const int result = restore.restoreAllFiles(id);
  if (result == 1 && restore.waitForCompletion() != 1) lmfuzz::Broken("restored but not complete");
  (void)restore.finalize(0, 0);
  return result;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files below the cache (relative), and no hidden temporary among them.
std::set<std::string> CacheFiles(const lmfuzz::FuzzSite& site) {
  std::set<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(site.cache, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".part")) lmfuzz::Broken("a temporary left in the cache");
    if (!it->is_directory()) files.insert(fs::relative(it->path(), site.cache).string());
  }
  if (error) lmfuzz::Broken("cannot list the cache");
  return files;
}

void CheckRestored(const lmfuzz::FuzzSite& site, int result, bool staged) {
  const std::set<std::string> files = CacheFiles(site);
  std::set<std::string> expected;
  for (const Item& item : Items()) expected.insert(std::string(kFolder) + "/" + item.path);
  if (result == 1) {
    if (files != expected) lmfuzz::Broken("a restore that succeeded without every item");
    for (const Item& item : Items())
      if (ReadAll(site.cache + "/" + kFolder + "/" + item.path) != item.bytes)
        lmfuzz::Broken("an item restored with other bytes");
  } else if (staged) {
    struct stat status {};
    if (::lstat((site.cache + "/" + kFolder).c_str(), &status) == 0)
      lmfuzz::Broken("a failed staged restore left its folder");
  } else {
    for (const std::string& file : files)
      if (!expected.contains(file)) lmfuzz::Broken("a restore wrote a file not asked for");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const lmfuzz::FuzzSite& site = lmfuzz::SiteOf("media-restore");
  std::error_code ignored;
  fs::remove_all(site.cache + "/JobLogs", ignored);
  fs::remove_all(site.root + "/media", ignored);
  const std::set<std::string> before = lmfuzz::PrivateFolder::Of("media-restore").Names();

  const uint64_t afileId = PlantArchiveFile(site, data, size);
  CheckRestored(site, Restore(site, afileId), true);
  fs::create_directories(site.cache + "/" + kFolder);
  CheckRestored(site, Restore(site, afileId), false);

  std::set<std::string> after = lmfuzz::PrivateFolder::Of("media-restore").Names();
  after.erase("media");
  for (const std::string& name : after)
    if (!before.contains(name) && !name.starts_with("site.db"))
      lmfuzz::Broken("the restore wrote outside the cache");
  return 0;
}
