// The site store of a site folder, opened for one lm-site command: error 2
// when DIR holds no site (no registry.ini). Sets the platform's site to DIR.
// Run on the program's one thread.
#pragma once

#include <memory>
#include <string>

#include "foundation/error.h"
#include "sitestore/site_store.h"

namespace lmsite {

CZuError OpenSiteStore(const std::string& dir, std::unique_ptr<SiteStore>& store);

}  // namespace lmsite
