// The host name of a machine of the site. Every machine here is reached by
// its client name, so a client's host name is that name. Any thread.
// Failures: error 22 for a name that is not a safe path name or when no
// client is known, error 2 for a client the site has no folder for.
#pragma once

#include <string>

#include "foundation/error.h"

namespace I2::Utils {

// clientName null or empty: this machine's client. The two flags (resolve
// fully, prefer the network name) select nothing on this platform.
CZuError getMyHostName(const char* clientName, bool fullyQualified, bool networkName,
                       std::string& hostName);

}  // namespace I2::Utils
