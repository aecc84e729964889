/*
 * Reads the Oracle pieces from the site store into a list and prints them to standard output, one
 * a line.
 */
#include "oracle_pieces_command.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "site_store_open.h"

namespace lmsite {

CZuError ListOraclePieces(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 1)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: lm-site oracle-pieces DIR");
  std::unique_ptr<SiteStore> store;
  std::vector<SiteOraclePiece> pieces;
  err = OpenSiteStore(args.positional[0], store);
  if (!err.IsError()) err = store->ListOraclePieces(pieces);
  if (err.IsError()) return err.Push(FX_HERE);
  // Printing starts after the whole list was read without error, so a failure leaves no partial
  // output. The item name comes last, so spaces in it don't shift the numbers.
  for (const SiteOraclePiece& piece : pieces)
    std::printf("%lld %lld %lld %lld %s\n", static_cast<long long>(piece.afileNumber),
                static_cast<long long>(piece.installationId),
                static_cast<long long>(piece.instanceId), static_cast<long long>(piece.offset),
                piece.itemName.c_str());
  return CZuError::Success();
}

}  // namespace lmsite
