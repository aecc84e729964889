/*
 * Sets up a private site for a fuzz target, backs a collect file up into an archive file there,
 * and checks what was recorded. SiteOf comes first, since it sets the platform site and the index
 * cache. BackUpCollectFile then returns a result and an archive file id, which CheckBackedUpInside
 * looks up in the shared site store and compares with the media file and the files on disk. A
 * violated check ends in Broken.
 */
#include "fuzz_site.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "backup/archive.h"
#include "backup/backup_base.h"
#include "foundation/crc.h"
#include "foundation/site.h"
#include "fuzz_target.h"
#include "indexutils/index_dir_manager.h"
#include "private_folder.h"
#include "sitestore/site_store.h"

namespace lmfuzz {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kJobId = 4711;

// A backup that writes into an archive file allocated beforehand, as the
// file backup job's does into one it was lent.
class LentArchiveBackup : public ClBackupBase {
 public:
  // The backup keeps only a pointer, so the archive must outlive it.
  explicit LentArchiveBackup(TXArchive& archive) {
    setExternalArchiveObject(&archive);
    archive_ = &archive;
  }
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// path, when it names a regular file strictly inside folder reached
// without a link on the way; else "".
std::string InsideWithoutLink(const std::string& path, const std::string& folder) {
  const fs::path normal = fs::path(path).lexically_normal();
  // The trailing slash stops a sibling from matching: for folder /s/set, /s/set2/a is refused, and
  // /s/set/../x normalizes to /s/x and is refused too. A folder passed with its own trailing slash
  // would match nothing.
  const std::string inside = fs::path(folder).lexically_normal().string() + "/";
  if (normal.string().compare(0, inside.size(), inside) != 0) return "";
  std::error_code error;
  // Resolving links must change nothing, so the folder's own path has to be free of links as well.
  const fs::path real = fs::canonical(normal, error);
  if (error || real != normal || !fs::is_regular_file(fs::symlink_status(real, error))) return "";
  return real.string();
}

}  // namespace

const FuzzSite& SiteOf(const char* target) {
  // Built once per process: a later call with another target still gets the first site.
  static const FuzzSite site = [target] {
    FuzzSite made;
    made.root = PrivateFolder::Of(target).Path();
    made.client = "client1";
    WriteInputFile(made.root + "/registry.ini", "");
    EmptyFolder(made.root + "/machines/" + made.client);
    WriteInputFile(made.root + "/machines/" + made.client + "/registry.ini", "");
    PlatformSite::Set(made.root, made.client);
    if (I2::IndexDirManager::Instance()->Initialize("", 0).IsError() ||
        I2::IndexDirManager::Instance()->GetIndexCacheLocation(0, made.cache).IsError())
      Broken("no index cache");
    return made;
  }();
  return site;
}

CollectBackup BackUpCollectFile(const std::string& collectFile, bool sweep, long offset) {
  CollectBackup outcome;
  TXArchive archive(nullptr, false, nullptr);
  archive.SetDataType(9);
  archive.SetAppID(12);
  archive.SetJobID(kJobId);
  archive.SetBackupLevel(64);
  archive.SetArchiveFileName(sweep ? "DBLOGBACKUP" : "IdxLogs_V1");
  ArchFileOffsets offsets;
  // Without an allocated file the id is not set here; the check skips a backup whose id is 0.
  if (archive.AllocateArchiveFileId(0, offsets) != 0) return outcome;
  outcome.afileId = archive.GetArchiveFileId();
  ClBackupFile files(&archive, nullptr);
  if (sweep) files.setDBLogBackupSweep();
  LentArchiveBackup backup(archive);
  backup.setBackupObject(&files);
  backup.setCollectFileOffet(offset);
  outcome.result = backup.DoBackup(collectFile.c_str(), false);
  // A failed backup is not closed here, because the check rejects a closed file with a nonzero
  // result.
  if (outcome.result == 0 && archive.State() == "open") (void)archive.CloseArchiveFile();
  return outcome;
}

void CheckBackedUpInside(const FuzzSite& site, const CollectBackup& backup,
                         const std::string& folder) {
  if (backup.afileId == 0) return;
  std::shared_ptr<SiteStore> store;
  SiteArchiveFile record;
  bool found = false;
  if (SiteStore::Shared(store).IsError() ||
      store->GetArchiveFile(backup.afileId, found, record).IsError() || !found)
    Broken("the archive file is not recorded");
  const fs::path media = fs::path(site.root) / "media" / (std::to_string(backup.afileId) + ".tar");
  std::error_code error;
  // State and result must agree: failed goes with a nonzero result and no media file, closed with
  // result 0.
  if (record.state == "failed") {
    if (backup.result == 0) Broken("a backup that succeeded failed its archive file");
    if (fs::exists(fs::symlink_status(media, error))) Broken("a failed archive file left its media file");
    return;
  }
  if (record.state != "closed") Broken("an archive file left open");
  if (backup.result != 0) Broken("a failed backup closed its archive file");
  std::vector<SiteArchiveItem> items;
  if (store->ListArchiveItems(backup.afileId, items).IsError()) Broken("cannot list the items");
  for (const SiteArchiveItem& item : items) {
    if (item.swept && IsDbLogBkpMetadataLine(item.path)) continue;
    // Swept items carry their full path, others one relative to the index cache.
    const std::string path = item.swept ? item.path : site.cache + "/" + item.path;
    const std::string real = InsideWithoutLink(path, folder);
    if (real.empty()) Broken("an item backed up from outside the folder given");
    // The file is read again now, so it must not change between backup and check.
    const std::string bytes = ReadAll(real);
    CZuCRC32 crc;
    crc.UpdateCRC32(bytes.data(), bytes.size());
    if (bytes.size() != item.size || crc.GetCRC32() != item.crc32)
      Broken("an item recorded with other bytes");
  }
}

}  // namespace lmfuzz
