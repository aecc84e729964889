/*
 * Opens the store of an existing site for a command and makes that site the platform's current
 * one.
 */
#include "site_store_open.h"

#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "foundation/site.h"

namespace lmsite {

CZuError OpenSiteStore(const std::string& dir, std::unique_ptr<SiteStore>& store) {
  // Tested first, so a folder without registry.ini leaves the current site unchanged and no store
  // is opened.
  if (!FXFile::DoesFileExist(CZuPath::Append(dir, "registry.ini").str()))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "[%s] is not a site (run lm-site init)",
                                   dir.c_str());
  PlatformSite::Set(dir, "");
  CZuError err = SiteStore::Open(SiteStore::PathForSite(dir), store);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace lmsite
