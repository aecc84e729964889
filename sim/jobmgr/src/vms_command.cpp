/*
 * Turns the words of one command line into a job's list of virtual machines and stores it in the
 * site's store. SetJobVms first takes out the repeatable --vm pairs, parsing each with ParseVm,
 * then hands the remaining words to the shared argument parser. The store is opened only after the
 * whole command line has passed, so a bad word leaves the stored list as it was.
 */
#include "vms_command.h"

#include <cstdint>
#include <memory>
#include <sstream>

#include "foundation/fx_file.h"
#include "sitestore/site_store.h"

namespace lmjobmgr {

namespace {

// "GUID,GROUP[,SIZE][,skip]"; the group may not be empty (the GUID may:
// the job manager holds whatever it was given).
CZuError ParseVm(const std::string& spec, SiteJobVm& vm) {
  std::vector<std::string> parts;
  // Splitting with getline keeps empty parts in the middle but drops one after a final comma:
  // "G1,DB," gives two parts, "G1,,skip" gives three and fails on its empty group.
  std::stringstream in(spec);
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(part);
  if (parts.size() < 2 || parts.size() > 4 || parts[1].empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--vm takes GUID,GROUP[,SIZE][,skip]: [%s]",
                                   spec.c_str());
  vm.guid = parts[0];
  vm.dbGroup = parts[1];
  vm.description = "vm " + vm.guid;
  for (size_t i = 2; i < parts.size(); ++i) {
    // "skip" counts only as the last part. In "G1,DB,100,skip" part 2 is the size and part 3 the
    // flag; in "G1,DB,skip,100" the word is not last, so it is tried as a number instead.
    if (parts[i] == "skip" && i == parts.size() - 1) {
      vm.skip = true;
      continue;
    }
    uint64_t size = 0;
    // INT64_MAX is the limit because the value is cast to a signed field below.
    CZuError err = lmsite::ParseNumber("--vm", parts[i], INT64_MAX, size);
    // A number is accepted only as part 2, so "G1,DB,5,6" is refused at part 3.
    if (err.IsError() || i != 2) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--vm takes GUID,GROUP[,SIZE][,skip]: [%s]",
                                     spec.c_str());
    }
    vm.size = static_cast<int64_t>(size);
    vm.sizeSet = true;
  }
  return CZuError::Success();
}

}  // namespace

CZuError SetJobVms(const lmsite::Words& words) {
  // --vm may be given any number of times; the rest is checked as usual.
  lmsite::Words rest;
  std::vector<SiteJobVm> vms;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "--vm") {
      rest.push_back(words[i]);
      continue;
    }
    if (i + 1 == words.size())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--vm needs a value");
    SiteJobVm vm;
    // The next word is taken as the value whatever it looks like: "--vm --id" passes "--id" to
    // ParseVm, which refuses it for having one part.
    CZuError err = ParseVm(words[++i], vm);
    if (err.IsError()) return err.Push(FX_HERE);
    vms.push_back(std::move(vm));
  }
  lmsite::CommandArgs args;
  CZuError err = lmsite::ParseCommandArgs(rest, {{"--id", true}}, args);
  // Each check runs only if those before it succeeded, so the first error is the one reported, and
  // positional[0] is read below only once exactly one is known to exist.
  if (!err.IsError()) err = lmsite::RequireValues(args, {"--id"});
  if (!err.IsError() && args.positional.size() != 1)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: vms DIR --id N [--vm GUID,GROUP...]");
  uint64_t jobId = 0;
  if (!err.IsError()) err = lmsite::ParseNumber("--id", args.Value("--id"), INT64_MAX, jobId);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string path = SiteStore::PathForSite(args.positional[0]);
  if (!FXFile::DoesFileExist(path))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "[%s] is not a site (run lm-site init)",
                                   args.positional[0].c_str());
  std::unique_ptr<SiteStore> store;
  err = SiteStore::Open(path, store);
  if (!err.IsError()) err = store->PutJobVms(jobId, vms);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace lmjobmgr
