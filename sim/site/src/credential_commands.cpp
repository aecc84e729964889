/*
 * Checks the command line and the site folder, then has SiteAuthority do the work on keys and
 * certificates. The commands for one machine share SiteMachine, which proves that the site and the
 * machine exist before the authority is called. UpgradeSite instead walks the folders under
 * machines/ and issues what is missing. A wrong command line gives error 22 and a missing site or
 * machine gives error 2, so the console can tell them apart in its exit status.
 */
#include "credential_commands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "appmgr/registry_files.h"
#include "authority/credential_files.h"
#include "authority/site_authority.h"
#include "foundation/directory.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "indexutils/safe_names.h"

namespace lmsite {

namespace {

// DIR CLIENT of a site that init made, with a machine add-machine made.
CZuError SiteMachine(const CommandArgs& args, const char* usage, std::string& dir,
                     std::string& client) {
  if (args.positional.size() != 2)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: lm-site %s", usage);
  dir = args.positional[0];
  client = args.positional[1];
  // The name is checked before it is joined to "machines/" below, as it becomes part of a path
  // there.
  if (!I2::Utils::IsSafePathName(client))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid client name [%s]", client.c_str());
  // registry.ini is what marks a folder as a site; without it the machine lookup would blame the
  // machine for a wrong DIR.
  if (!FXFile::DoesFileExist(CZuPath::Append(dir, "registry.ini").str()))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "[%s] is not a site (run lm-site init)",
                                   dir.c_str());
  if (!CZuPath::IsDirectory(CZuPath::Append(dir, "machines/" + client).str()))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No machine [%s] (run lm-site add-machine)",
                                   client.c_str());
  return CZuError::Success();
}

// The machines of the site: the folders under machines/.
CZuError MachineNames(const std::string& dir, std::vector<std::string>& names) {
  const std::string machines = CZuPath::Append(dir, "machines").str();
  DIR* listing = FXOs::Get().OpenDir(machines.c_str());
  if (listing == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot list [%s]", machines.c_str());
  for (;;) {
    std::string name;
    unsigned char type = 0;
    bool end = false;
    if (FXOs::Get().ReadDir(listing, &name, &type, &end) != 0 || end) break;
    // The listing includes "." and "..", which are folders too and would otherwise pass the
    // directory test as machines.
    if (name == "." || name == ".." || !I2::Utils::IsSafePathName(name)) continue;
    if (CZuPath::IsDirectory(CZuPath::Append(machines, name).str())) names.push_back(name);
  }
  FXOs::Get().CloseDir(listing);
  return CZuError::Success();
}

}  // namespace

CZuError ValidityDays(const CommandArgs& args, int& days) {
  // The default is set first, so days holds a usable value when the option is absent.
  days = SiteAuthority::kDefaultDays;
  if (!args.Has("--days")) return CZuError::Success();
  const std::string text = args.Value("--days");
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test, since strtol reads it as 0 with *end at the terminator.
  // Negative numbers are let through on purpose: "-1" gives -1, while "36501" and "10d" are
  // refused. The bounds also make the cast to int lossless.
  if (text.empty() || *end != '\0' || errno != 0 || value < -36500 || value > 36500)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--days must be a number of days, not [%s]",
                                   text.c_str());
  days = static_cast<int>(value);
  return CZuError::Success();
}

CZuError RekeyMachine(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {{"--days", true}}, args);
  std::string dir, client;
  int days = 0;
  if (!err.IsError()) err = SiteMachine(args, "rekey-machine DIR CLIENT [--days N]", dir, client);
  if (!err.IsError()) err = ValidityDays(args, days);
  // Reached only when the machine was found and the days were valid, so a mistyped command leaves
  // the present credentials alone.
  if (!err.IsError()) err = SiteAuthority::RekeyMachine(dir, client, days);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError RevokeMachine(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {}, args);
  std::string dir, client;
  if (!err.IsError()) err = SiteMachine(args, "revoke-machine DIR CLIENT", dir, client);
  if (!err.IsError()) err = SiteAuthority::RevokeMachine(dir, client);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError UpgradeSite(const Words& words) {
  CommandArgs args;
  CZuError err = ParseCommandArgs(words, {}, args);
  if (err.IsError()) return err.Push(FX_HERE);
  if (args.positional.size() != 1)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: lm-site upgrade DIR");
  const std::string dir = args.positional[0];
  if (!FXFile::DoesFileExist(CZuPath::Append(dir, "registry.ini").str()))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "[%s] is not a site (run lm-site init)",
                                   dir.c_str());
  std::vector<std::string> machines;
  // The authority comes first because the loop below has it issue the machines' certificates.
  err = SiteAuthority::Create(dir);
  if (!err.IsError()) err = MachineNames(dir, machines);
  for (const std::string& client : machines) {
    // This also catches a failure of Create or MachineNames, since err is tested before the first
    // machine is touched.
    if (err.IsError()) break;
    // A machine that already has a certificate keeps it, so running upgrade again issues just
    // those still without one.
    if (FXFile::DoesFileExist(SiteCredentials::MachineCertificate(dir, client))) continue;
    err = SiteAuthority::IssueMachine(dir, client, SiteAuthority::kDefaultDays);
  }
  // The shared key proved nothing a certificate does not: it goes.
  if (!err.IsError()) {
    // The key is removed last, after the loop ended without error; a failure while issuing leaves
    // it in the registry. SiteFile() takes no folder, so the site is set before it is asked for.
    PlatformSite::Set(dir, "");
    err = PlatformRegistry::RemoveValue(PlatformRegistry::SiteFile(), "Network", "SiteKey");
  }
  if (err.IsError()) return err.Push(FX_HERE, "Failed to upgrade the site [%s]", dir.c_str());
  return CZuError::Success();
}

}  // namespace lmsite
