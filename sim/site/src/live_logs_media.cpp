/*
 * Copies the files of chosen live-log folders into one archive file and records that file in the
 * site store. The order is strict: the names and the site are checked, the process is pointed at
 * the site and client, the files are collected, the archive is written and closed, and the record
 * is added last. A failure at any step returns at once, so the store is not told of an archive
 * file that was not finished.
 */
#include "live_logs_media.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "armgr/armgr_client_api.h"
#include "backup/archive.h"
#include "foundation/directory.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "sitestore/site_store.h"

namespace lmsite {

namespace {

constexpr char kUsage[] = "Usage: lm-site live-logs-media DIR --client C --backupset B --db D FOLDER...";

// The regular files of folder (no hidden temporaries, no links), by name.
CZuError FolderFiles(const std::string& folder, std::vector<std::string>& files) {
  std::vector<std::string> found;
  CZuError err = CZuDirectory::Walk(folder, found, 0, true,
                                    [](const CZuDirectory::WalkEntry& entry, std::vector<std::string>& out) {
                                      // Folders are dropped here, so found holds other entries
                                      // only; links and special files are sorted out below.
                                      if (!entry.isDirectory) out.push_back(entry.path);
                                    });
  if (err.IsError()) return err.Push(FX_HERE, "Can't list [%s]", folder.c_str());
  for (const std::string& path : found) {
    struct stat st {};
    // Lstat looks at a link itself, not at its target, so a link fails S_ISREG and is skipped. A
    // file that vanished since the walk fails Lstat and is skipped too, without an error.
    if (CZuPath::GetBaseName(path)[0] == '.' || FXOs::Get().Lstat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    files.push_back(path);
  }
  return CZuError::Success();
}

}  // namespace

CZuError PutLiveLogsOnMedia(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {{"--client", true}, {"--backupset", true}, {"--db", true}}, args);
  if (!err.IsError()) err = RequireValues(args, {"--client", "--backupset", "--db"});
  // Two positional words are the least: DIR and one FOLDER. Any parse error is replaced by the
  // usage text here.
  if (err.IsError() || args.positional.size() < 2)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s", kUsage);
  const std::string& dir = args.positional[0];
  const std::string client = args.Value("--client");
  const std::string backupSet = args.Value("--backupset");
  const std::string db = args.Value("--db");
  // The three names become parts of paths, and two of them part of the archive file's name, so
  // they are checked before any is used.
  for (const std::string& name : {client, backupSet, db}) {
    if (!I2::Utils::IsSafePathName(name))
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid name [%s]", name.c_str());
  }
  if (!FXFile::DoesFileExist(CZuPath::Append(dir, "registry.ini").str()) ||
      !CZuPath::IsDirectory(CZuPath::Append(CZuPath::Append(dir, "machines").str(), client).str()))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "[%s] is not a site with machine [%s]", dir.c_str(),
                                   client.c_str());
  // The calls below, such as Initialize and SiteStore::Shared, are not given the site folder, so
  // it has to be set before them.
  PlatformSite::Set(dir, client);
  std::string liveLogs;
  err = I2::IndexDirManager::Instance()->Initialize("", 0);
  if (!err.IsError()) err = I2::IndexDirManager::Instance()->GetLiveLogsDir(client, liveLogs);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string dbDir = CZuPath::Append(CZuPath::Append(liveLogs, backupSet).str(), db).str();

  std::vector<std::string> files;
  // All folders are listed before an archive file is allocated, so a bad number or an unreadable
  // folder stops the command with nothing started.
  for (size_t i = 1; i < args.positional.size(); ++i) {
    uint64_t folder = 0;
    err = ParseNumber("FOLDER", args.positional[i], UINT32_MAX, folder);
    // The folder name is rebuilt from the number: "007" is looked up as "7".
    if (!err.IsError()) err = FolderFiles(CZuPath::Append(dbDir, std::to_string(folder)).str(), files);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  TXArchive archive(nullptr, false, client.c_str());
  archive.SetDataType(9);
  // Backup set "set1" and database "db1" give "LiveLogs_set1_db1".
  archive.SetArchiveFileName(("LiveLogs_" + backupSet + "_" + db).c_str());
  ArchFileOffsets offsets;
  if (archive.AllocateArchiveFileId(0, offsets) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "Can't start an archive file");
  for (const std::string& file : files) {
    if (archive.AddItem(file) != 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "Can't archive [%s]", file.c_str());
  }
  // Closing can fail as well, so it is checked before the file is recorded.
  if (archive.CloseArchiveFile() != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "Can't close the archive file");
  unsigned long now = 0;
  if (ArMgrClientAPI::getHubvaneTime(now) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "Can't read the central server's time");
  std::shared_ptr<SiteStore> store;
  err = SiteStore::Shared(store);
  // The id printed below is the same one stored here, so a script can use it to find the archive
  // file.
  if (!err.IsError())
    err = store->AddLiveLogsArchiveFile(backupSet, db, archive.GetArchiveFileId(),
                                        static_cast<int64_t>(now));
  if (err.IsError()) return err.Push(FX_HERE);
  std::printf("live-logs-media %llu\n", static_cast<unsigned long long>(archive.GetArchiveFileId()));
  return CZuError::Success();
}

}  // namespace lmsite
