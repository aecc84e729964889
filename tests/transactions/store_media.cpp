/*
 * Archives folders of a live-update database into one closed archive file and then lists that file
 * with the site store; listing comes last, so a failure at an earlier step leaves nothing listed.
 */
#include "store_media.h"

#include <memory>

#include "backup/archive.h"
#include "indexutils/index_dir_manager.h"
#include "sitestore/site_store.h"
#include "store_files.h"

namespace transactions_test {

bool InIndexCache(const std::string& path) {
  std::string root;
  if (I2::IndexDirManager::Instance()->GetIndexCacheLocation(0, root).IsError()) return false;
  // The check for the slash keeps a sibling such as /cache2/x from passing for root /cache; the
  // root itself, with or without a trailing slash, is refused too.
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

bool PutOnMedia(const std::string& bs, const std::string& db, const std::string& dbDir,
                const std::vector<int64_t>& folders) {
  TXArchive archive(nullptr, false, nullptr);
  archive.SetDataType(9);
  archive.SetAppID(12);
  archive.SetArchiveFileName("LiveLogs");
  ArchFileOffsets offsets;
  if (archive.AllocateArchiveFileId(0, offsets) != 0) return false;
  for (int64_t folder : folders)
    if (archive.AddItem(dbDir + "/" + std::to_string(folder) + "/" + kStoreLogName) != 0)
      return false;
  if (archive.CloseArchiveFile() != 0) return false;
  std::shared_ptr<SiteStore> store;
  return !SiteStore::Shared(store).IsError() &&
         !store->AddLiveLogsArchiveFile(bs, db, archive.GetArchiveFileId(), 100).IsError();
}

}  // namespace transactions_test
