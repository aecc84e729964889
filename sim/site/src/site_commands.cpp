/*
 * Carries out lm-site's commands on one site folder: making a site, adding machines to it, and
 * recording values in its store and registry. A command parses its words, checks them, opens the
 * site through OpenSite and then writes. One CZuError is handed from step to step, so the first
 * failure skips the steps after it and is the one returned. OpenSite also sets the platform's
 * current site, on which the registry and machine paths depend, so it must come before them.
 * InitSite sets the site itself, because it makes the folder that OpenSite expects to find.
 */
#include "site_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "appmgr/platform_info.h"
#include "appmgr/registry_files.h"
#include "authority/credential_files.h"
#include "authority/site_authority.h"
#include "command_args.h"
#include "credential_commands.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "indexutils/safe_names.h"
#include "own_location.h"
#include "secured_browse_key.h"
#include "sitestore/site_store.h"

namespace lmsite {

namespace {

// The caller passes its own FX_HERE, so the error points at the command that was misused and not
// at this helper.
CZuError Usage(const FXCodeLocation& where, const char* usage) {
  return FXErrorUtil::ErrorErrNo(where, 22, "Usage: lm-site %s", usage);
}

// Client names become part of folder and file paths, so they must pass this check before a path
// made from them is used. The text in what only tells the user which argument was refused.
CZuError CheckName(const char* what, const std::string& name) {
  if (I2::Utils::IsSafePathName(name)) return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid %s [%s]", what, name.c_str());
}

// The site's store, for a folder that init made.
CZuError OpenSite(const std::string& dir, std::unique_ptr<SiteStore>& store) {
  // registry.ini is the mark of a site. Testing for it first means that a mistyped folder ends in
  // error 2 before the platform's site is changed or a store is opened.
  if (!FXFile::DoesFileExist(CZuPath::Append(dir, "registry.ini").str()))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "[%s] is not a site (run lm-site init)",
                                   dir.c_str());
  PlatformSite::Set(dir, "");
  CZuError err = SiteStore::Open(SiteStore::PathForSite(dir), store);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Writes name = value in [section] of the site's registry unless it is set
// already (or always, when replace).
CZuError SetSiteValue(const std::string& section, const std::string& name, const std::string& value,
                      bool replace) {
  TXPlatformInfo info;
  std::string current;
  // Only the presence of a value counts here; current is read because getString needs somewhere to
  // put it, and its content is not used.
  if (!replace && info.getString(section, name, &current) != 0) return CZuError::Success();
  CZuError err = PlatformRegistry::SetValue(PlatformRegistry::SiteFile(), section, name, value);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// --quota: a byte count, "media" (the media volume's room) or "none".
CZuError ParseQuota(const std::string& text, SiteBackupSetAnswers& answers) {
  // The answers passed in may hold a byte count loaded from the store. Clearing it first keeps an
  // old count from staying behind when the quota becomes "none" or "media".
  answers.quotaBytes = 0;
  if (text == "none") {
    answers.quota = SiteBackupSetAnswers::Quota::kNone;
  } else if (text == "media") {
    answers.quota = SiteBackupSetAnswers::Quota::kMedia;
  } else {
    uint64_t bytes = 0;
    // The INT64_MAX limit makes the cast below exact. With "--quota 1048576" the answers end up as
    // kBytes with quotaBytes 1048576; text that is no number leaves the quota kind unchanged and
    // returns the error.
    CZuError err = ParseNumber("--quota", text, INT64_MAX, bytes);
    if (err.IsError()) return err.Push(FX_HERE);
    answers.quota = SiteBackupSetAnswers::Quota::kBytes;
    answers.quotaBytes = static_cast<int64_t>(bytes);
  }
  return CZuError::Success();
}

}  // namespace

// Works in three stages: check the words, make the owner-only folders, then fill in keys, registry
// and store. A registry value named by an option overwrites what is there, while a default is
// written only where nothing is set, so values changed by hand are not lost to defaults.
CZuError InitSite(const Words& words) {
  CommandArgs args;
  CZuError err =
      ParseCommandArgs(words, {{"--time-scale", true}, {"--central-server", true}}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 1)
    return Usage(FX_HERE, "init DIR [--time-scale X] [--central-server NAME]");
  const std::string dir = args.positional[0];
  const std::string timeScale = args.Value("--time-scale");
  // strtod returns 0 for text that does not start with a number, so "abc" is refused along with
  // "0" and "-1". Writing the test as not greater than zero also refuses NaN, for which every
  // ordering comparison is false.
  if (args.Has("--time-scale") && !(std::strtod(timeScale.c_str(), nullptr) > 0)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Time scale must be a positive number, not [%s]",
                                   timeScale.c_str());
  }
  std::string binDir;
  err = OwnProgramDir(binDir);
  // A creation mode has no effect on a folder that already exists and is narrowed by the umask on
  // a new one, so the chmod that follows sets 0700 in both cases.
  if (!err.IsError()) err = CZuDirectory::Create(dir, true, 0700);
  // The site holds the authority's key: only the owner may enter the site.
  if (!err.IsError() && ::chmod(dir.c_str(), 0700) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to restrict [%s]", dir.c_str());
  // No mode is given here: the folder lies inside the site folder, which has just been closed to
  // everyone but its owner.
  if (!err.IsError()) err = CZuDirectory::Create(CZuPath::Append(dir, "machines").str(), false);
  // Archive files: only the owner reads them.
  const std::string media = CZuPath::Append(dir, "media").str();
  if (!err.IsError()) err = CZuDirectory::Create(media, false, 0700);
  if (!err.IsError() && ::chmod(media.c_str(), 0700) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to restrict [%s]", media.c_str());
  // Checked before the authority is created, so a bad name stops init before a key or a registry
  // value is made.
  if (!err.IsError() && args.Has("--central-server"))
    err = CheckName("central server name", args.Value("--central-server"));
  if (err.IsError()) return err.Push(FX_HERE);

  // Must come before the key and registry steps: EnsureSecuredBrowseKey and SetSiteValue take no
  // folder and work on whichever site is current.
  PlatformSite::Set(dir, "");
  err = SiteAuthority::Create(dir);
  if (!err.IsError()) err = EnsureSecuredBrowseKey();
  // The last argument is true only when the option was given. With a stored scale of 5, a plain
  // init keeps 5 and "--time-scale 2" writes 2; with nothing stored, a plain init writes 1. The
  // central server's name below follows the same pattern.
  if (!err.IsError())
    err = SetSiteValue("Platform", "TimeScale", args.Has("--time-scale") ? timeScale : "1",
                       args.Has("--time-scale"));
  if (!err.IsError()) {
    err = SetSiteValue("CentralServer", "HostName",
                       args.Has("--central-server") ? args.Value("--central-server") : "cs",
                       args.Has("--central-server"));
  }
  if (!err.IsError())
    err = SetSiteValue("OnDemand", "HostProgram", CZuPath::Append(binDir, "lm-host").str(), false);
  // The library is looked for beside the program's folder: for a program in /opt/lm/bin the value
  // becomes /opt/lm/lib/liblogmanager.so. As with HostProgram, a value already set is kept.
  if (!err.IsError()) {
    err = SetSiteValue("OnDemand", "ServiceLibrary",
                       CZuPath::GetParent(binDir) + "/lib/liblogmanager.so", false);
  }
  if (err.IsError()) return err.Push(FX_HERE, "Failed to write the registry of [%s]", dir.c_str());

  // Nothing is written through this handle. Opening the store here makes init fail at once if the
  // store cannot be opened, instead of leaving that to the first later command.
  std::unique_ptr<SiteStore> store;
  err = SiteStore::Open(SiteStore::PathForSite(dir), store);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Can be repeated for the same client: the folder and registry file are kept, their modes are set
// again, and a certificate is issued only if none exists. For a machine that has its certificate,
// --days is therefore still checked but changes nothing.
CZuError AddMachine(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {{"--days", true}}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 2) return Usage(FX_HERE, "add-machine DIR CLIENT [--days N]");
  const std::string& dir = args.positional[0];
  const std::string& client = args.positional[1];
  std::unique_ptr<SiteStore> store;
  int days = 0;
  // The days and the client name are checked before the site is opened, so a bad command line
  // leaves no machine folder behind.
  err = ValidityDays(args, days);
  if (!err.IsError()) err = CheckName("client name", client);
  if (!err.IsError()) err = OpenSite(dir, store);
  // The machine's own registry overrides go here, owner-only as the site's;
  // an existing file is kept.
  const std::string machineDir = PlatformSite::MachineDir(client);
  // This path and the one above take only the client, so they rest on the site that OpenSite set.
  // After an earlier failure they are still worked out, but the steps that would use them are
  // skipped.
  const std::string registryFile = PlatformRegistry::MachineFile(client);
  if (!err.IsError()) err = CZuDirectory::Create(machineDir, true, 0700);
  if (!err.IsError() && ::chmod(machineDir.c_str(), 0700) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to restrict [%s]", machineDir.c_str());
  // O_CREAT without O_TRUNC makes an empty file when there is none and leaves the overrides in an
  // existing one untouched. Adding O_TRUNC would wipe a machine's settings each time the command
  // is repeated.
  if (!err.IsError()) {
    CZuFile registry;
    err = registry.Open(registryFile, O_WRONLY | O_CREAT, 0600);
  }
  if (!err.IsError() && ::chmod(registryFile.c_str(), 0600) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to restrict [%s]", registryFile.c_str());
  // The machine's key and certificate, issued once: rekey-machine replaces them.
  if (!err.IsError() && !FXFile::DoesFileExist(SiteCredentials::MachineCertificate(dir, client)))
    err = SiteAuthority::IssueMachine(dir, client, days);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to add machine [%s]", client.c_str());
  return CZuError::Success();
}

// Stores which client serves the index of one database of a backup set. The row is put together
// first and reaches the store only if the required values, the number, the names and the site all
// pass.
CZuError AssignIndexServer(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words,
                                  {{"--backupset", true},
                                   {"--db", true},
                                   {"--server", true},
                                   {"--engine", true},
                                   {"--server-name", true},
                                   {"--second-id", true},
                                   {"--third-id", true}},
                                  args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 1)
    return Usage(FX_HERE, "assign DIR --backupset B --db D --server CLIENT [--engine N] ...");
  // The result is not returned at once: the row below is filled in regardless, and the pending
  // error keeps it from being checked further or stored.
  err = RequireValues(args, {"--backupset", "--db", "--server"});
  SiteIndexServer row;
  row.backupSet = args.Value("--backupset");
  row.dbName = args.Value("--db");
  row.serverClient = args.Value("--server");
  row.serverName = args.Value("--server-name");
  row.dbSecondId = args.Value("--second-id");
  row.dbThirdId = args.Value("--third-id");
  // Engine type 1 stands when --engine is left out. The INT32_MAX limit on a given number makes
  // the cast below exact.
  uint64_t engine = 1;
  if (!err.IsError() && args.Has("--engine"))
    err = ParseNumber("--engine", args.Value("--engine"), INT32_MAX, engine);
  row.engineType = static_cast<int32_t>(engine);
  if (!err.IsError()) err = CheckName("backup set", row.backupSet);
  if (!err.IsError()) err = CheckName("database", row.dbName);
  if (!err.IsError()) err = CheckName("server client", row.serverClient);
  std::unique_ptr<SiteStore> store;
  if (!err.IsError()) err = OpenSite(args.positional[0], store);
  if (!err.IsError()) err = store->AssignIndexServer(row);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError PutJob(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words,
                                  {{"--id", true},
                                   {"--client", true},
                                   {"--backupset", true},
                                   {"--running", false},
                                   {"--done", false},
                                   {"--app-type", true},
                                   {"--alt-db", true},
                                   {"--attribute", true}},
                                  args);
  if (err.IsError()) return err.Push(FX_HERE);
  // Comparing the two flags catches both mistakes in one test: they are equal when neither is
  // given and when both are. Past this line exactly one is set, so --running alone decides
  // job.running.
  if (args.positional.size() != 1 || args.Flag("--running") == args.Flag("--done")) {
    return Usage(FX_HERE,
                 "job DIR --id N --client C --backupset B (--running | --done) [--app-type N] "
                 "[--alt-db NAME] [--attribute N]");
  }
  err = RequireValues(args, {"--id", "--client", "--backupset"});
  SiteJob job;
  job.client = args.Value("--client");
  job.backupSet = args.Value("--backupset");
  job.running = args.Flag("--running");
  job.altDbName = args.Value("--alt-db");
  // Parsed as 64-bit values because ParseNumber fills a uint64_t, then narrowed below; the
  // UINT32_MAX limit keeps the narrowing exact. Both stay 0 when their options are left out.
  uint64_t appType = 0;
  uint64_t attribute = 0;
  if (!err.IsError()) err = ParseNumber("--id", args.Value("--id"), INT64_MAX, job.jobId);
  if (!err.IsError() && args.Has("--app-type"))
    err = ParseNumber("--app-type", args.Value("--app-type"), UINT32_MAX, appType);
  if (!err.IsError() && args.Has("--attribute"))
    err = ParseNumber("--attribute", args.Value("--attribute"), UINT32_MAX, attribute);
  job.appType = static_cast<uint32_t>(appType);
  job.jobAttribute = static_cast<uint32_t>(attribute);
  if (!err.IsError()) err = CheckName("client name", job.client);
  if (!err.IsError()) err = CheckName("backup set", job.backupSet);
  std::unique_ptr<SiteStore> store;
  if (!err.IsError()) err = OpenSite(args.positional[0], store);
  if (!err.IsError()) err = store->PutJob(job);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The job number is parsed before the site is opened, and the server's name goes to the store as
// typed, without CheckName, because it is kept as data and builds no path here.
CZuError RecordRfcCache(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {{"--job", true}, {"--server", true}}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 1) return Usage(FX_HERE, "rfc-recorded DIR --job J --server M");
  err = RequireValues(args, {"--job", "--server"});
  uint64_t jobId = 0;
  if (!err.IsError()) err = ParseNumber("--job", args.Value("--job"), INT64_MAX, jobId);
  std::unique_ptr<SiteStore> store;
  if (!err.IsError()) err = OpenSite(args.positional[0], store);
  if (!err.IsError()) err = store->RecordRfcCache(jobId, args.Value("--server"));
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Changes only the answers named on the command line. It loads the stored set, lays the given
// options over it and writes the whole set back, so nothing is stored if any option fails to
// parse.
CZuError SetBackupSetAnswers(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words,
                                  {{"--backupset", true},
                                   {"--alt-db-name", true},
                                   {"--server-time", true},
                                   {"--quota", true}},
                                  args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 1) {
    return Usage(FX_HERE,
                 "backupset DIR --backupset B [--alt-db-name yes|no] [--server-time yes|no] "
                 "[--quota BYTES|media|none]");
  }
  err = RequireValues(args, {"--backupset"});
  const std::string backupSet = args.Value("--backupset");
  std::unique_ptr<SiteStore> store;
  SiteBackupSetAnswers answers;
  if (!err.IsError()) err = CheckName("backup set", backupSet);
  if (!err.IsError()) err = OpenSite(args.positional[0], store);
  // Must come before the options are applied. Without it, a command with only "--quota none" would
  // write default values over a stored --alt-db-name or --server-time answer.
  if (!err.IsError()) err = store->GetBackupSetAnswers(backupSet, answers);
  if (!err.IsError() && args.Has("--alt-db-name"))
    err = ParseYesNo("--alt-db-name", args.Value("--alt-db-name"), answers.useAltDbName);
  if (!err.IsError() && args.Has("--server-time"))
    err = ParseYesNo("--server-time", args.Value("--server-time"), answers.useServerTime);
  if (!err.IsError() && args.Has("--quota")) err = ParseQuota(args.Value("--quota"), answers);
  if (!err.IsError()) err = store->SetBackupSetAnswers(backupSet, answers);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError SetServerTime(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 2) return Usage(FX_HERE, "server-time DIR (SECONDS | clear)");
  std::unique_ptr<SiteStore> store;
  err = OpenSite(args.positional[0], store);
  // Only the exact word "clear" removes the override; other text must be a number. The second
  // branch tests err again, since a failed OpenSite also makes this condition false and must not
  // lead on to storing a time.
  if (!err.IsError() && args.positional[1] == "clear") {
    err = store->ClearServerTimeOverride();
  } else if (!err.IsError()) {
    uint64_t seconds = 0;
    err = ParseNumber("SECONDS", args.positional[1], INT64_MAX, seconds);
    if (!err.IsError()) err = store->SetServerTimeOverride(static_cast<int64_t>(seconds));
  }
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError SetTransactionId(const Words& words) {
  CommandArgs args;
  CZuError err =
      ParseCommandArgs(words, {{"--backupset", true}, {"--db", true}, {"--id", true}}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  // All three options are required, and a missing one gets the usage text here instead of going
  // through RequireValues as in the other commands.
  if (args.positional.size() != 1 || !args.Has("--backupset") || !args.Has("--db") ||
      !args.Has("--id"))
    return Usage(FX_HERE, "transaction-id DIR --backupset B --db D --id N");
  uint64_t id = 0;
  std::unique_ptr<SiteStore> store;
  // Parsed ahead of OpenSite, so a bad number is reported even when the folder is no site. The
  // INT64_MAX limit lets the value be cast to int64_t below without changing sign.
  err = ParseNumber("--id", args.Value("--id"), INT64_MAX, id);
  if (!err.IsError()) err = OpenSite(args.positional[0], store);
  if (!err.IsError())
    err = store->SetCommittedTransaction(args.Value("--backupset"), args.Value("--db"),
                                         static_cast<int64_t>(id), true);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Writes one value to the site's registry or, with --machine, to that machine's own file. Unlike
// the defaults written by init, it replaces a value that is already set.
CZuError SetRegistryValue(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {{"--machine", true}}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 4)
    return Usage(FX_HERE, "set DIR SECTION NAME VALUE [--machine CLIENT]");
  const std::string& dir = args.positional[0];
  std::unique_ptr<SiteStore> store;
  std::string file;
  err = OpenSite(dir, store);
  // OpenSite has to succeed before a machine path means anything. If it failed, control passes to
  // the other branch, which merely works out a path; the pending error then stops SetValue.
  if (!err.IsError() && args.Has("--machine")) {
    err = CheckName("client name", args.Value("--machine"));
    file = PlatformRegistry::MachineFile(args.Value("--machine"));
    // The machine's folder is made by add-machine, so its absence means the client was never
    // added. Stopping here keeps a mistyped client name from being handed to SetValue.
    if (!err.IsError() && !CZuPath::IsDirectory(CZuPath::GetParent(file))) {
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No machine [%s] (run lm-site add-machine)",
                                    args.Value("--machine").c_str());
    }
  } else {
    file = PlatformRegistry::SiteFile();
  }
  if (!err.IsError())
    err = PlatformRegistry::SetValue(file, args.positional[1], args.positional[2],
                                     args.positional[3]);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace lmsite

namespace lmsite {

// Runs as one chain without early returns: a parse error, a missing value or a wrong word count is
// carried down to the single check at the end, and each step in between is skipped.
CZuError PutArchiveGroup(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words,
                                  {{"--number", true},
                                   {"--installation", true},
                                   {"--data-type", true},
                                   {"--app-id", true},
                                   {"--copy", true}},
                                  args);
  if (!err.IsError()) err = RequireValues(args, {"--number", "--installation", "--data-type"});
  if (!err.IsError() && args.positional.size() != 1) {
    err = Usage(FX_HERE,
                "archive-group DIR --number N --installation I --data-type T [--app-id A]"
                " [--copy C]");
  }
  // The values for options left out are set here: application id 0 and copy 1. The other three are
  // always overwritten, since RequireValues insists on their options.
  uint64_t number = 0, installation = 0, dataType = 0, appId = 0, copy = 1;
  if (!err.IsError()) err = ParseNumber("--number", args.Value("--number"), UINT32_MAX, number);
  if (!err.IsError())
    err = ParseNumber("--installation", args.Value("--installation"), UINT32_MAX, installation);
  if (!err.IsError())
    err = ParseNumber("--data-type", args.Value("--data-type"), INT32_MAX, dataType);
  if (!err.IsError() && args.Has("--app-id"))
    err = ParseNumber("--app-id", args.Value("--app-id"), INT64_MAX, appId);
  if (!err.IsError() && args.Has("--copy"))
    err = ParseNumber("--copy", args.Value("--copy"), INT64_MAX, copy);
  std::unique_ptr<SiteStore> store;
  // The guard also protects the index: positional[0] is read only when the count was found to be
  // exactly one.
  if (!err.IsError()) err = OpenSite(args.positional[0], store);
  if (!err.IsError()) {
    // Built only when every number has passed, so the casts work on values already limited to the
    // width of their fields.
    SiteArchiveGroup group;
    group.groupNumber = static_cast<uint32_t>(number);
    group.installationId = static_cast<uint32_t>(installation);
    group.dataType = static_cast<int32_t>(dataType);
    group.appId = appId;
    group.copyId = copy;
    err = store->PutArchiveGroup(group);
  }
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace lmsite
