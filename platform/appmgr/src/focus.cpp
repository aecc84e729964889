#include "appmgr/focus.h"

#include "foundation/site.h"

std::string TXPI_Focus::getFocusClientName(bool) { return PlatformSite::ClientName(); }
