/*
 * Gets a logon for a network path by way of its folder. The two-argument Impersonate narrows a
 * file path to its parent, looks that up in m_tokens, asks the platform for the configured account
 * and passes it to the virtual four-argument Impersonate. The token gained is cached by folder, so
 * another file there needs no new logon while m_user keeps that token.
 */
#include "sqlcommon/imitator.h"

#include "appmgr/file_system_agent.h"
#include "sqlcommon/sql_types.h"

namespace {

// Overwrites a secret's bytes before its storage is released.
void Wipe(std::string& secret) {
  // The volatile pointer keeps the compiler from dropping writes to a string that is not read
  // again.
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace

Imitator::Imitator() = default;

Imitator::Imitator(const std::string& path) { (void)Impersonate(path, false); }

Imitator::~Imitator() { m_tokens.clear(); }

bool Imitator::IsPathUNC(const std::string& path) const {
  if (path.empty()) return false;
  size_t first = path.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  size_t last = path.find_last_not_of(" \t");
  std::string trimmed = path.substr(first, last - first + 1);
  // After trimming, \\srv\share passes; the device path \\.\pipe and //srv/share do not.
  return trimmed.size() >= 4 && trimmed[0] == '\\' && trimmed[1] == '\\' && trimmed[2] != '.';
}

bool Imitator::Impersonate(const std::string&, const std::string&, const std::string&, bool) {
  return false;
}

CZuError Imitator::Impersonate(const std::string& path, bool isFile) {
  if (path.empty() || !IsPathUNC(path)) return CZuError::Success();
  std::string target = path;
  if (isFile) {
    // A network path separates with backslashes; slashes count too.
    size_t cut = path.find_last_of("\\/");
    // \\srv\share\a.bak has its last separator at 11, giving \\srv\share. \\srv is refused (last
    // separator at 1), as is a path ending in a separator.
    if (cut == std::string::npos || cut < 2 || cut + 1 >= path.size()) {
      CZuError err = FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "no parent folder in [%s]",
                                               path.c_str());
      return err.Push(FX_HERE, "FXPath::SplitParentPath failed %s", path.c_str());
    }
    target = path.substr(0, cut);
  }
  auto cached = m_tokens.find(target);
  if (cached != m_tokens.end() && cached->second == m_user.GetToken()) return CZuError::Success();

  std::string user, password;
  int a = 0, b = 0, c = 0, d = 0, e = 0;
  // A return of 0 means that no credentials were found.
  if (TXPI_FileSystemAgent::getMagneticMountPathInfo(target, user, password, a, b, c, d, e) == 0) {
    if (g_ptrLogWriter->GetLevel() >= -1) {
      g_ptrLogWriter->Write(-1, __func__, __LINE__, 0, 0,
                            "INFO: Failed to get credential details for the path: %s",
                            target.c_str());
    }
  } else {
    m_impersonating = Impersonate(target, user, password, true);
    Wipe(password);
    if (m_impersonating) m_tokens[target] = m_user.GetToken();
  }
  if (m_impersonating) return CZuError::Success();
  return FXErrorUtil::ErrorHResult(FX_HERE, 0x558);
}
