/*
 * Turns two console command lines into settings in the site store. Both handlers carry one error
 * value through parsing, value checks, opening the store and the write, so the first failure skips
 * the steps after it and is returned with this place pushed on. The command line is checked in
 * full before OpenSiteStore, so a bad one ends without the store being opened.
 */
#include "cleanup_commands.h"

#include <cstdint>
#include <memory>

#include "indexutils/safe_names.h"
#include "site_store_open.h"
#include "sitestore/site_store.h"

namespace lmsite {

CZuError SetArchiveIndex(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(
      words, {{"--backupset", true}, {"--disabled", false}, {"--enabled", false}}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  // Equal flags mean neither was given (false == false) or both were (true == true). Past this
  // test exactly one is set, which is why --disabled alone can carry the choice to the store.
  if (args.positional.size() != 1 || args.Flag("--disabled") == args.Flag("--enabled"))
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 22, "Usage: lm-site archive-index DIR --backupset B (--disabled | --enabled)");
  err = RequireValues(args, {"--backupset"});
  if (!err.IsError() && !I2::Utils::IsSafePathName(args.Value("--backupset")))
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid backup set [%s]",
                                  args.Value("--backupset").c_str());
  std::unique_ptr<SiteStore> store;
  if (!err.IsError()) err = OpenSiteStore(args.positional[0], store);
  if (!err.IsError())
    err = store->SetArchiveIndexDisabled(args.Value("--backupset"), args.Flag("--disabled"));
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError SetCheckpointDetail(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {{"--key", true}, {"--time", true}}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 1)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Usage: lm-site checkpoint DIR --key K --time SECONDS");
  err = RequireValues(args, {"--key", "--time"});
  uint64_t seconds = 0;
  // The INT64_MAX bound keeps the cast to int64_t below from changing the number.
  if (!err.IsError()) err = ParseNumber("--time", args.Value("--time"), INT64_MAX, seconds);
  std::unique_ptr<SiteStore> store;
  if (!err.IsError()) err = OpenSiteStore(args.positional[0], store);
  if (!err.IsError())
    err = store->SetCheckpointDetail(args.Value("--key"), static_cast<int64_t>(seconds));
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace lmsite
