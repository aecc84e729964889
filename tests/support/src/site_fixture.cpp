#include "testsupport/site_fixture.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include "appmgr/registry_files.h"
#include "foundation/site.h"

namespace testsupport {

std::string NewSiteKey() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 64; ++i) key += kHex[random() % 16];
  return key;
}

SiteFixture::SiteFixture(std::string clientName) : client_(std::move(clientName)) {}

void SiteFixture::SetUp() {
  site_ = std::make_unique<TempDir>("lmsite");
  WriteSiteFile("registry.ini", "");
  WriteSiteFile("machines/" + client_ + "/registry.ini", "");
  PlatformSite::Set(Root(), client_);
}

void SiteFixture::TearDown() {
  PlatformSite::Set("", "");
  site_.reset();
}

std::string SiteFixture::MachineDir() const { return Root() + "/machines/" + client_; }

void SiteFixture::SetRegistry(const std::string& section, const std::string& name,
                              const std::string& value) {
  CZuError err = PlatformRegistry::SetValue(PlatformRegistry::SiteFile(), section, name, value);
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

void SiteFixture::SetMachineRegistry(const std::string& section, const std::string& name,
                                     const std::string& value) {
  CZuError err =
      PlatformRegistry::SetValue(PlatformRegistry::MachineFile(client_), section, name, value);
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

void SiteFixture::WriteSiteFile(const std::string& relative, const std::string& text) {
  std::filesystem::path path = std::filesystem::path(Root()) / relative;
  std::filesystem::create_directories(path.parent_path());
  // Written aside and renamed into place: a reader never sees half a file.
  std::filesystem::path temp = path;
  temp += ".tmp";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << temp;
  std::error_code err;
  std::filesystem::rename(temp, path, err);
  ASSERT_FALSE(err) << "cannot rename " << temp << ": " << err.message();
}

}  // namespace testsupport
