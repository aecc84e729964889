/*
 * Gives each test a temporary site with registry files, an authority and credentials for one
 * machine, and points the process-wide PlatformSite at it. SetUp builds the folder first and sets
 * PlatformSite last; TearDown clears that setting before the folder goes. The other methods add
 * machines, registry values and files to the site while it exists.
 */
#include "testsupport/site_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include "appmgr/registry_files.h"
#include "authority/credential_files.h"
#include "authority/site_authority.h"
#include "foundation/site.h"
#include "testsupport/file_text.h"

namespace testsupport {

std::string NewHexSecret() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string secret;
  // Each draw gives one digit of four bits, so 64 digits hold 256 bits.
  for (int i = 0; i < 64; ++i) secret += kHex[random() % 16];
  return secret;
}

bool GiveMachineCredentials(const std::string& root, const std::string& client,
                            std::string& error) {
  // Two cases succeed with nothing to do: a site without an authority key, and a machine that
  // already has its certificate. Calling this again for the same machine therefore issues nothing
  // new.
  if (!std::filesystem::exists(SiteCredentials::AuthorityKey(root)) ||
      std::filesystem::exists(SiteCredentials::MachineCertificate(root, client))) {
    return true;
  }
  CZuError err = SiteAuthority::IssueMachine(root, client, SiteAuthority::kDefaultDays);
  if (err.IsError()) error = err.AsString();
  return !err.IsError();
}

SiteFixture::SiteFixture(std::string clientName, std::string parent)
    : client_(std::move(clientName)), parent_(std::move(parent)) {}

void SiteFixture::SetUp() {
  site_ = parent_.empty() ? std::make_unique<TempDir>("lmsite") : std::make_unique<TempDir>("lmsite", parent_);
  WriteSiteFile("registry.ini", "");
  CZuError err = SiteAuthority::Create(Root());
  ASSERT_FALSE(err.IsError()) << err.AsString();
  // A fatal assertion inside AddMachine returns from AddMachine only, so the next line still runs.
  AddMachine(client_);
  PlatformSite::Set(Root(), client_);
}

void SiteFixture::TearDown() {
  PlatformSite::Set("", "");
  // The variable only has to be set, whatever its value. Keep has to come before the reset below,
  // which destroys the TempDir.
  if (HasFailure() && std::getenv("LM_KEEP_FAILED_SITE") != nullptr) {
    site_->Keep();
    std::printf("kept the site of the failed test: %s\n", Root().c_str());
  }
  site_.reset();
}

std::string SiteFixture::MachineDir() const { return Root() + "/machines/" + client_; }

void SiteFixture::AddMachine(const std::string& client) {
  // An existing registry file is left alone, so adding a machine twice does not wipe its settings.
  if (!std::filesystem::exists(Root() + "/machines/" + client + "/registry.ini")) {
    WriteSiteFile("machines/" + client + "/registry.ini", "");
  }
  std::string error;
  ASSERT_TRUE(GiveMachineCredentials(Root(), client, error)) << error;
}

// A failed assertion ends this method only; the calling test goes on unless it checks for the
// failure itself.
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
  // Joining with an absolute path would discard the root, so relative must not begin with a slash.
  WriteFileInPlace((std::filesystem::path(Root()) / relative).string(), text);
}

}  // namespace testsupport
