// lm-site sql-instance and sql-history (sql_history_commands.h).
#include "sql_history_commands.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "site_store_open.h"

namespace lmsite {

// Records an instance's name and ties one application of an installation to it. All numbers are
// parsed before the store is opened, so a malformed command stores nothing.
CZuError SetSqlInstance(const Words& words) {
  // Handed to ErrorErrNo as its format string, so a percent sign added here would have to be
  // doubled.
  constexpr const char kUsage[] =
      "Usage: lm-site sql-instance DIR --installation I --app-id A --instance ID --name NAME";
  CommandArgs args;
  CZuError err = ParseCommandArgs(
      words,
      {{"--installation", true}, {"--app-id", true}, {"--instance", true}, {"--name", true}},
      args);
  if (!err.IsError() && args.positional.size() != 1)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, kUsage);
  if (!err.IsError())
    err = RequireValues(args, {"--installation", "--app-id", "--instance", "--name"});
  uint64_t installation = 0, appId = 0, instanceId = 0;
  // The limit is part of the check: 4294967296, one more than UINT32_MAX, is refused for the
  // installation and the application.
  if (!err.IsError())
    err = ParseNumber("--installation", args.Value("--installation"), UINT32_MAX, installation);
  if (!err.IsError()) err = ParseNumber("--app-id", args.Value("--app-id"), UINT32_MAX, appId);
  if (!err.IsError())
    err = ParseNumber("--instance", args.Value("--instance"), INT64_MAX, instanceId);
  if (err.IsError()) return err.Push(FX_HERE);
  std::unique_ptr<SiteStore> store;
  err = OpenSiteStore(args.positional[0], store);
  // The instance is stored before the application is pointed at it. If this call fails, the link
  // is not made.
  if (!err.IsError()) err = store->SetSqlInstance(instanceId, args.Value("--name"));
  if (!err.IsError()) err = store->SetSqlAppInstance(installation, appId, instanceId);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError ListSqlHistory(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {{"--db", true}}, args);
  if (!err.IsError() && args.positional.size() != 1)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: lm-site sql-history DIR [--db NAME]");
  // The value is passed to the store whether or not --db was given, so an empty name typed by the
  // user is refused here instead of being passed on.
  if (!err.IsError() && args.Has("--db") && args.Value("--db").empty())
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--db must name a database");
  if (err.IsError()) return err.Push(FX_HERE);
  std::unique_ptr<SiteStore> store;
  std::vector<SiteSqlBackup> rows;
  err = OpenSiteStore(args.positional[0], store);
  if (!err.IsError()) err = store->ListSqlBackups(args.Value("--db"), rows);
  if (err.IsError()) return err.Push(FX_HERE);
  // Printing starts only after the whole list was read without error, so a failure leaves no
  // partial output. The casts make each number match %lld whatever the width of its field.
  for (const SiteSqlBackup& row : rows)
    std::printf(
        "instance=%lld db=%s first=%s last=%s job=%lld app=%lld afile=%lld group=%lld "
        "installation=%lld offset=%lld recovery=%lld\n",
        static_cast<long long>(row.instanceId), row.dbName.c_str(), row.firstLsn.c_str(),
        row.lastLsn.c_str(), static_cast<long long>(row.jobId), static_cast<long long>(row.appId),
        static_cast<long long>(row.afileId), static_cast<long long>(row.afileGroup),
        static_cast<long long>(row.installationId), static_cast<long long>(row.offset),
        static_cast<long long>(row.recoveryModel));
  return CZuError::Success();
}

}  // namespace lmsite
