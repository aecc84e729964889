// TXPI_FileSystemAgent: the credentials configured for a storage mount path.
// They live in this machine's own registry file (machines/<client>/
// registry.ini, which must be owner-only), section "MountPathCredentials",
// values "<mount path>|User" and "<mount path>|Password". A file that group
// or others may read is not trusted and yields nothing. The caller owns the
// password it receives and wipes it after use. Any thread.
#pragma once

#include <string>

class TXPI_FileSystemAgent {
 public:
  // 1 with user and password filled when the path has credentials, else 0.
  // The five integer outputs are not used here (set to 0).
  static int getMagneticMountPathInfo(const std::string& mountPath, std::string& user,
                                      std::string& password, int& a, int& b, int& c, int& d,
                                      int& e);
};
