// SiteAuthority: the site's own certificate authority (an EC P-256 key and
// its self-signed certificate) and the work only it does: issuing a
// machine's key and certificate, and revoking one. Used by lm-site and by
// the helpers that make sites for tests and benchmarks; a running service
// process never calls it (it never reads the authority's key).
//
// Files are written under a temporary name and published durably
// (FXFile::PublishFile); keys are
// owner-only (0600), certificates and the revocation list 0644, and key
// bytes are wiped from memory once written. A certificate names its machine
// in its subject (CN) and subject alternative name (DNS), is usable for
// client and server authentication and carries a random serial.
// Stateless functions; concurrent calls on one site are not supported (one
// lm-site command at a time). Failures leave the files that were there.
#pragma once

#include <string>

#include "foundation/error.h"

namespace SiteAuthority {

// Validity of a machine certificate when none is asked for.
inline constexpr int kDefaultDays = 825;

// True when the site root holds the authority's certificate.
bool Exists(const std::string& root);

// Makes the authority of the site at root (key, certificate and an empty
// revocation list) unless it has one; an existing authority is kept.
CZuError Create(const std::string& root);

// Issues a key and certificate naming `name`, valid for `days` days from
// now; days <= 0 makes one that expired that many days ago (for tests).
// Written to keyPath and certPath; needs the authority's key.
CZuError Issue(const std::string& root, const std::string& name, int days,
               const std::string& keyPath, const std::string& certPath);

// Issue into the machine's folder (made owner-only when missing).
CZuError IssueMachine(const std::string& root, const std::string& client, int days);

// Adds the machine's current certificate to the revocation list and signs
// the list again. Error 2 when the machine has no certificate.
CZuError RevokeMachine(const std::string& root, const std::string& client);

// Replaces the machine's key and certificate; the old certificate, when
// there was one, is revoked first, so a copy of the old key is worth nothing.
CZuError RekeyMachine(const std::string& root, const std::string& client, int days);

}  // namespace SiteAuthority
