// lm-site subclients DIR --backupset B [--app-ids A,B,...] NAME...: the
// central server's subclients of a backup set, by their folder names in the
// remote file cache, in the order given (they replace the earlier list),
// with their application ids when given (one per name, in the same order).
// The names are stored as given: what the log manager makes of them is its
// own check.
#include "subclients_command.h"

#include <memory>
#include <sstream>

#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "sitestore/site_store.h"

namespace lmsite {

CZuError SetSubclients(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {{"--backupset", true}, {"--app-ids", true}}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() < 2 || !args.Has("--backupset"))
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 22, "Usage: lm-site subclients DIR --backupset B [--app-ids A,B,...] NAME...");
  const std::string dir = args.positional[0];
  if (!FXFile::DoesFileExist(CZuPath::Append(dir, "registry.ini").str()))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "[%s] is not a site (run lm-site init)",
                                   dir.c_str());
  const std::vector<std::string> folders(args.positional.begin() + 1, args.positional.end());
  for (const std::string& folder : folders) {
    if (folder.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Empty subclient name");
  }
  std::vector<uint32_t> appIds;
  if (args.Has("--app-ids")) {
    std::stringstream list(args.Value("--app-ids"));
    std::string item;
    while (std::getline(list, item, ',')) {
      uint64_t id = 0;
      err = ParseNumber("--app-ids", item, UINT32_MAX, id);
      if (err.IsError()) return err.Push(FX_HERE);
      appIds.push_back(static_cast<uint32_t>(id));
    }
    if (appIds.size() != folders.size())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--app-ids gives %zu ids for %zu names",
                                     appIds.size(), folders.size());
  }
  PlatformSite::Set(dir, "");
  std::unique_ptr<SiteStore> store;
  err = SiteStore::Open(SiteStore::PathForSite(dir), store);
  if (!err.IsError()) err = store->SetSubclients(args.Value("--backupset"), folders, appIds);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace lmsite
