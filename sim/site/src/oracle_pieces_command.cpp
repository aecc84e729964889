#include "oracle_pieces_command.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "sitestore/site_store.h"

namespace lmsite {

CZuError ListOraclePieces(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 1)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: lm-site oracle-pieces DIR");
  const std::string dir = args.positional[0];
  if (!FXFile::DoesFileExist(CZuPath::Append(dir, "registry.ini").str()))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "[%s] is not a site (run lm-site init)",
                                   dir.c_str());
  PlatformSite::Set(dir, "");
  std::unique_ptr<SiteStore> store;
  std::vector<SiteOraclePiece> pieces;
  err = SiteStore::Open(SiteStore::PathForSite(dir), store);
  if (!err.IsError()) err = store->ListOraclePieces(pieces);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const SiteOraclePiece& piece : pieces)
    std::printf("%lld %lld %lld %lld %s\n", static_cast<long long>(piece.afileNumber),
                static_cast<long long>(piece.installationId),
                static_cast<long long>(piece.instanceId), static_cast<long long>(piece.offset),
                piece.itemName.c_str());
  return CZuError::Success();
}

}  // namespace lmsite
