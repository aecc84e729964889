// TXPI_Base: where the product is installed on this site. Any thread.
#pragma once

#include <string>

class TXPI_Base {
 public:
  // <site>/install: the product's installation folder, shared by the
  // site's machines ("" when no site is set).
  static std::string getVelmorDirectory();
};
