/*
 * Gives a benchmark a throwaway site: a temporary folder is created, made this process's site,
 * filled with registry values and credentials, and deleted again at the end. Each setup step
 * returns at its first failure, so a false result can leave the site partly set up.
 */
#include "bench_site.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "appmgr/registry_files.h"
#include "authority/site_authority.h"
#include "foundation/site.h"

namespace benchsupport {

// mkdtemp overwrites the six X characters in place, hence the writable buffer; root_ is assigned
// only on success, so an empty root_ marks failure.
TempSite::TempSite(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempSite::~TempSite() {
  if (root_.empty() || keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

bool Fail(const std::string& bench, const std::string& what, const CZuError& err) {
  std::fprintf(stderr, "%s: %s: %s\n", bench.c_str(), what.c_str(), err.AsString().c_str());
  return false;
}

// Sixteen divides the generator's 2^32 values evenly, so each digit is equally likely; 64 digits
// carry 256 bits.
std::string NewSiteKey() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 64; ++i) key += kHex[random() % 16];
  return key;
}

namespace {

bool WriteValues(const std::string& bench, const std::string& file,
                 const std::vector<RegistryValue>& values) {
  for (const RegistryValue& v : values) {
    CZuError err = PlatformRegistry::SetValue(file, v.section, v.name, v.value);
    if (err.IsError()) return Fail(bench, "registry " + v.section + "/" + v.name, err);
  }
  return true;
}

}  // namespace

bool SetUpSite(const std::string& bench, const std::string& root, const std::string& client,
               const std::vector<RegistryValue>& values, const std::vector<std::string>& machines) {
  if (root.empty()) {
    std::fprintf(stderr, "%s: no temporary site folder\n", bench.c_str());
    return false;
  }
  // The site is set first because SiteFile() takes no root of its own.
  PlatformSite::Set(root, client);
  if (!WriteValues(bench, PlatformRegistry::SiteFile(), values)) return false;
  CZuError made = SiteAuthority::Create(root);
  if (made.IsError()) return Fail(bench, "the site's authority", made);
  std::vector<std::string> all = machines;
  // The client is added only when absent, so machines {b} with client a issues for b, then a,
  // while {a, b} stays as it is.
  if (std::find(all.begin(), all.end(), client) == all.end()) all.push_back(client);
  for (const std::string& machine : all) {
    made = SiteAuthority::IssueMachine(root, machine, SiteAuthority::kDefaultDays);
    if (made.IsError()) return Fail(bench, "the credentials of " + machine, made);
  }
  return true;
}

bool SetMachineValues(const std::string& bench, const std::string& machine,
                      const std::vector<RegistryValue>& values) {
  return WriteValues(bench, PlatformRegistry::MachineFile(machine), values);
}

}  // namespace benchsupport
