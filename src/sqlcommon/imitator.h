// Imitator: acts for a network mount path (a UNC path) under the account
// configured for it. Every other path needs nothing and succeeds. The
// credentials are asked of the platform for each path at run time, used for
// one logon and wiped; they are never logged or kept. This class refuses
// every logon (the platform has none); a platform that can log on overrides
// the four-argument Impersonate.
// Ownership: a local object for the work on one path; its token cache lives
// as long as it does. Threads: one thread; no lock.
#pragma once

#include <string>
#include <unordered_map>

#include "appmgr/logged_on_user.h"
#include "foundation/error.h"

class Imitator {
 public:
  Imitator();
  // Impersonate(path, false); the result is dropped.
  explicit Imitator(const std::string& path);
  virtual ~Imitator();
  Imitator(const Imitator&) = delete;
  Imitator& operator=(const Imitator&) = delete;

  // Success when nothing had to be done or a logon for the path (its parent
  // directory when isFile) succeeded; else 0x558.
  CZuError Impersonate(const std::string& path, bool isFile);
  // Whether the logon as user succeeded. Always false here.
  virtual bool Impersonate(const std::string& path, const std::string& user,
                           const std::string& password, bool flag);
  bool IsPathUNC(const std::string& path) const;

  size_t CachedTargets() const { return m_tokens.size(); }

 private:
  CLoggedOnUser m_user;
  bool m_impersonating = false;
  std::unordered_map<std::string, void*> m_tokens;
};
