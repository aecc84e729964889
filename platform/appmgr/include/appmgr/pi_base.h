// TXPI_Base: where the product is installed on this machine. The home
// directory is the registry's [Platform] HomeDirectory when set, else this
// machine's folder of the site (machines/<client>). One object per use; the
// returned text lives as long as the object. Any thread, one per object.
#pragma once

#include <string>

class TXPI_Base {
 public:
  // "" when no site is set.
  const char* getHomeDirectory();

  // <site>/install: the product's installation folder, shared by the
  // site's machines ("" when no site is set).
  static std::string getVelmorDirectory();

 private:
  std::string home_;
};
