/*
 * Builds the path of each credential under a site's root: the authority's key, certificate and
 * revocation list lie directly in it, a machine's pair in a folder of its own that MachineFile
 * names.
 */
#include "authority/credential_files.h"

namespace SiteCredentials {

namespace {

// With root "/site" and client "m1", "machine.key" gives "/site/machines/m1/machine.key".
std::string MachineFile(const std::string& root, const std::string& client, const char* name) {
  return root + "/machines/" + client + "/" + name;
}

}  // namespace

std::string AuthorityKey(const std::string& root) { return root + "/authority.key"; }

std::string AuthorityCertificate(const std::string& root) { return root + "/authority.crt"; }

std::string RevocationList(const std::string& root) { return root + "/revoked.crl"; }

std::string MachineKey(const std::string& root, const std::string& client) {
  return MachineFile(root, client, "machine.key");
}

std::string MachineCertificate(const std::string& root, const std::string& client) {
  return MachineFile(root, client, "machine.crt");
}

}  // namespace SiteCredentials
