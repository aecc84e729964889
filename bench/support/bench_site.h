// The site of a benchmark: a temporary folder made the process's site, with
// its certificate authority, each machine's key and certificate, and the
// registry values the benchmark asks for.
//
// Threads: set up from the benchmark's main thread before any session.
// Failures are printed to stderr with the benchmark's name and returned as
// false.
#pragma once

#include <string>
#include <vector>

#include "foundation/error.h"

namespace benchsupport {

// A folder under /tmp, removed with everything in it when the object goes.
class TempSite {
 public:
  // prefix: the folder's name before its random part ("lmbench-stream").
  explicit TempSite(const std::string& prefix);
  ~TempSite();
  TempSite(const TempSite&) = delete;
  TempSite& operator=(const TempSite&) = delete;

  // Empty when the folder could not be made.
  const std::string& Root() const { return root_; }
  // Leaves the folder in place when the object goes.
  void Keep() { keep_ = true; }

 private:
  std::string root_;
  bool keep_ = false;
};

struct RegistryValue {
  std::string section;
  std::string name;
  std::string value;
};

// Prints "<bench>: <what>: <error>" to stderr; false.
bool Fail(const std::string& bench, const std::string& what, const CZuError& err);

// 64 hex digits from std::random_device: a throwaway pre-shared key for the
// baselines' direct TLS (never a credential of the site).
std::string NewSiteKey();

// Makes root the site of this process as machine client, writes values into
// the site registry, makes the site's authority and issues each machine
// (and client) its key and certificate in its folder.
bool SetUpSite(const std::string& bench, const std::string& root, const std::string& client,
               const std::vector<RegistryValue>& values, const std::vector<std::string>& machines);

// Writes values into the registry of one machine (they override the site's).
bool SetMachineValues(const std::string& bench, const std::string& machine,
                      const std::vector<RegistryValue>& values);

}  // namespace benchsupport
