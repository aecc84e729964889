// Where a site keeps its credentials. The site root holds the authority:
// "authority.key" (owner-only, read by lm-site alone), "authority.crt" (its
// self-signed certificate, which every machine trusts) and "revoked.crl"
// (the revocation list it signs). Each machine's folder holds that
// machine's "machine.key" (owner-only) and "machine.crt".
// Plain path arithmetic on the given root: no file is touched.
#pragma once

#include <string>

namespace SiteCredentials {

std::string AuthorityKey(const std::string& root);
std::string AuthorityCertificate(const std::string& root);
std::string RevocationList(const std::string& root);
std::string MachineKey(const std::string& root, const std::string& client);
std::string MachineCertificate(const std::string& root, const std::string& client);

}  // namespace SiteCredentials
