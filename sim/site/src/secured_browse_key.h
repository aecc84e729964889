// The site's secured-browse key: the HMAC key under which signed browse
// requests are checked, made by init from the system's random source and
// kept in the owner-only site registry. There is no built-in key.
#pragma once

#include "foundation/error.h"

namespace lmsite {

// Writes a fresh key unless the site has one (the current site is set).
CZuError EnsureSecuredBrowseKey();

}  // namespace lmsite
