// Credentials of mount paths and the token of the account the process acts as.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "appmgr/file_system_agent.h"
#include "appmgr/logged_on_user.h"
#include "appmgr/registry_files.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "ini_text.h"
#include "registry_io.h"

namespace {

constexpr const char* kSection = "MountPathCredentials";

// Only a regular file the process's user owns and nobody else may read.
bool OwnerOnly(const std::string& file) {
  struct stat st;
  if (FXOs::Get().Stat(file.c_str(), &st) != 0) return false;
  // The mask covers all group and other bits: mode 0600 passes, 0640 does not.
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

// Answers 1 when this client's registry file is owner-only and holds both entries, else 0 with
// user and password unchanged. The names are the mount path with a suffix, such as "/mnt/a|User".
// An empty user counts as missing, while an empty password is accepted.
int TXPI_FileSystemAgent::getMagneticMountPathInfo(const std::string& mountPath, std::string& user,
                                                   std::string& password, int& a, int& b, int& c,
                                                   int& d, int& e) {
  a = b = c = d = e = 0;
  if (mountPath.empty()) return 0;
  const std::string file = PlatformRegistry::MachineFile(PlatformSite::ClientName());
  if (file.empty() || !OwnerOnly(file)) return 0;
  std::string text;
  if (ReadRegistryFile(file, &text).IsError()) return 0;
  IniText ini(text);
  // Locals keep a missing password from leaving only the user filled in.
  std::string foundUser, foundPassword;
  if (!ini.Find(kSection, mountPath + "|User", &foundUser) || foundUser.empty()) return 0;
  if (!ini.Find(kSection, mountPath + "|Password", &foundPassword)) return 0;
  user = foundUser;
  password = foundPassword;
  return 1;
}

void* CLoggedOnUser::GetToken() const {
  // Adding one keeps uid 0 from becoming a null pointer. The result is a number, not an address,
  // and must not be dereferenced.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(geteuid()) + 1);
}
