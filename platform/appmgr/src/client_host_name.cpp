// TXPlatformInfo: a machine's mangled host name.
#include <sys/stat.h>

#include "appmgr/platform_info.h"
#include "foundation/os.h"
#include "foundation/site.h"

// The mangled name is the client name itself, given only when the machine has a folder on the
// site; otherwise lastError_ is 2 and hostName stays unchanged. Names such as .. or a/b are
// refused before Stat, since they would lead to another folder.
bool TXPlatformInfo::getClientHostNameMangled(const std::string& clientName,
                                              std::string& hostName) {
  const bool safeName = !clientName.empty() && clientName != "." && clientName != ".." &&
                        clientName.find('/') == std::string::npos &&
                        clientName.find('*') == std::string::npos &&
                        clientName.find('\0') == std::string::npos;
  struct stat st {};
  if (!safeName || PlatformSite::Root().empty() ||
      FXOs::Get().Stat(PlatformSite::MachineDir(clientName).c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    lastError_ = 2;
    return false;
  }
  hostName = clientName;
  return true;
}
