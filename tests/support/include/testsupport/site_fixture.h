// SiteFixture: a test fixture that plays one machine of a temporary site.
// SetUp makes the site folder (in the temporary folder, or in the parent
// folder given) with an empty registry.ini, the site's certificate
// authority and machines/<client>/ (with its own empty registry.ini and the
// machine's key and certificate), and makes it the process's site with
// PlatformSite::Set; TearDown clears the site and removes the folder,
// except after a failure while the environment names LM_KEEP_FAILED_SITE
// (any value): the folder, with every program's logs and records, then
// stays and its path is printed. Verbs write registry values and files the
// way a tool would.
// Tests using it run one at a time (the site is process-wide).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testsupport/temp_dir.h"

namespace testsupport {

// Issues machine client of the site at root its key and certificate
// (SiteAuthority::IssueMachine) unless it has a certificate or the site has
// no authority. False with the reason in error when issuing fails.
bool GiveMachineCredentials(const std::string& root, const std::string& client,
                            std::string& error);

// A fresh secret of 64 hex digits from the system's random source.
std::string NewHexSecret();

class SiteFixture : public ::testing::Test {
 protected:
  explicit SiteFixture(std::string clientName = "client1", std::string parent = "");

  void SetUp() override;
  void TearDown() override;

  const std::string& Root() const { return site_->Path(); }
  const std::string& ClientName() const { return client_; }
  // Root()/machines/<client>
  std::string MachineDir() const;

  // name = value in [section] of the site's registry.ini.
  void SetRegistry(const std::string& section, const std::string& name, const std::string& value);
  // name = value in [section] of this machine's own registry.ini.
  void SetMachineRegistry(const std::string& section, const std::string& name,
                          const std::string& value);
  // Makes machine client a machine of the site, with its credentials.
  void AddMachine(const std::string& client);
  // Writes text to Root()/relative, making the folders on the way.
  void WriteSiteFile(const std::string& relative, const std::string& text);

 private:
  std::string client_;
  std::string parent_;  // "" the temporary folder
  std::unique_ptr<TempDir> site_;
};

}  // namespace testsupport
