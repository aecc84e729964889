// TXPI_Focus: which client this process plays. Safe from any thread.
#pragma once

#include <string>

class TXPI_Focus {
 public:
  // This machine's client name (the site's client name). The flag is taken
  // for the callers' form; a process plays one client here.
  static std::string getFocusClientName(bool flag);
};
