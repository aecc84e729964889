// lm-site mount-path and client-id (mount_path_commands.h).
#include "mount_path_commands.h"

#include <cstdint>
#include <memory>

#include "site_store_open.h"
#include "sitestore/site_store.h"

namespace lmsite {

// Registers a mount path under an application. The mover is given by name but stored by id, so its
// id is looked up first and the command fails if there is none.
CZuError AddMountPath(const Words& words) {
  constexpr const char kUsage[] =
      "Usage: lm-site mount-path DIR --app-id A --mover CLIENT --path DIR [--path-id N] "
      "[--status N]";
  CommandArgs args;
  CZuError err = ParseCommandArgs(
      words,
      {{"--app-id", true}, {"--mover", true}, {"--path", true}, {"--path-id", true},
       {"--status", true}},
      args);
  if (!err.IsError() && args.positional.size() != 1)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, kUsage);
  if (!err.IsError()) err = RequireValues(args, {"--app-id", "--mover", "--path"});
  uint64_t appId = 0;
  // Stays 0 when --path-id is absent, and that 0 is what the store is handed.
  uint64_t pathId = 0;
  uint64_t status = 0;
  if (!err.IsError()) err = ParseNumber("--app-id", args.Value("--app-id"), UINT64_MAX, appId);
  if (!err.IsError() && args.Has("--path-id"))
    err = ParseNumber("--path-id", args.Value("--path-id"), INT64_MAX, pathId);
  bool negativeStatus = false;
  if (!err.IsError() && args.Has("--status")) {
    std::string text = args.Value("--status");
    // ParseNumber refuses a minus, so the sign is taken off here and put back below: "-3" is
    // parsed as 3 and stored as -3. A lone "-" leaves an empty text, which is refused. With
    // INT64_MAX as the limit, the negation can't overflow.
    negativeStatus = !text.empty() && text[0] == '-';
    err = ParseNumber("--status", negativeStatus ? text.substr(1) : text, INT64_MAX, status);
  }
  const std::string directory = args.Value("--path");
  if (!err.IsError() && (directory.empty() || directory[0] != '/'))
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--path must be an absolute directory");
  if (err.IsError()) return err.Push(FX_HERE);
  std::unique_ptr<SiteStore> store;
  err = OpenSiteStore(args.positional[0], store);
  bool found = false;
  uint64_t moverId = 0;
  if (!err.IsError()) err = store->GetClientId(args.Value("--mover"), found, moverId);
  // Error 2 and not 22: the command line was well formed, so the console exits with 1.
  if (!err.IsError() && !found)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 2, "Client [%s] has no id (run lm-site client-id)",
                                  args.Value("--mover").c_str());
  SiteMountPath path;
  path.pathId = static_cast<int64_t>(pathId);
  path.directory = directory;
  path.status = negativeStatus ? -static_cast<int64_t>(status) : static_cast<int64_t>(status);
  path.moverClientId = moverId;
  if (!err.IsError()) err = store->AddMountPath(appId, path);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError SetClientId(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {}, args);
  // This count must be tested before positional[2] is read; the error it sets keeps the next steps
  // from indexing a short list.
  if (!err.IsError() && args.positional.size() != 3)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: lm-site client-id DIR CLIENT ID");
  uint64_t id = 0;
  if (!err.IsError()) err = ParseNumber("ID", args.positional[2], INT64_MAX, id);
  // ParseNumber accepts 0, so it is refused separately.
  if (!err.IsError() && id == 0) err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "ID must not be 0");
  if (err.IsError()) return err.Push(FX_HERE);
  std::unique_ptr<SiteStore> store;
  err = OpenSiteStore(args.positional[0], store);
  if (!err.IsError()) err = store->SetClientId(args.positional[1], id);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace lmsite
