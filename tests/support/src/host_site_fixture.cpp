/*
 * Adds running programs to the site fixture: lm-host and index servers are started as children
 * against the site's root, and their logs are read from the machine folders. SetUp makes the site
 * before the children get its folder, and TearDown goes the other way round. Tests set the
 * registry before they start a program, then poll the logs or other state through Eventually. One
 * guard time serves both the children and Eventually.
 */
#include "testsupport/host_site_fixture.h"

#include <filesystem>
#include <utility>

#include "indexutils/index_dir_manager.h"
#include "runtime/ev_debug.h"
#include "testsupport/file_text.h"
#include "testsupport/site_programs.h"

namespace testsupport {

HostSiteFixture::HostSiteFixture(std::string clientName, std::chrono::milliseconds guard)
    : SiteFixture(std::move(clientName)), guard_(guard), children_(guard) {}

void HostSiteFixture::SetUp() {
  SiteFixture::SetUp();
  // Root() reads the folder object that SiteFixture::SetUp makes, so this cannot come earlier.
  children_.SetFolder(Root());
}

void HostSiteFixture::TearDown() {
  // The children go first, since they could still be writing into the folder that the base then
  // removes.
  children_.StopAll();
  SiteFixture::TearDown();
}

void HostSiteFixture::SetHostRegistry(const std::string& debugLevel, bool onDemand) {
  SetRegistry("Platform", "TimeScale", "0.01");
  SetRegistry("Platform", "DebugLevel", debugLevel);
  // Without onDemand only the host program stays unset; the service library is named either way.
  if (onDemand) SetRegistry("OnDemand", "HostProgram", HostProgram());
  SetRegistry("OnDemand", "ServiceLibrary", ServiceLibrary());
  // Sets the level of the test's own process, apart from the one written to the site's registry.
  EvDebug::SetDebugLevel(0);
}

void HostSiteFixture::UseIndexDirsOf(const std::string& client) {
  ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(client, 1).IsError());
}

void HostSiteFixture::MakeMedia() {
  std::error_code err;
  // A folder that already exists is no error, so a second call does no harm.
  std::filesystem::create_directories(Root() + "/media", err);
  ASSERT_FALSE(err) << "cannot make the media folder: " << err.message();
}

int HostSiteFixture::StartHost(const std::string& client, const std::vector<std::string>& extra) {
  return children_.Start(HostCommand(Root(), client.empty() ? ClientName() : client, extra),
                         kHostReady);
}

int HostSiteFixture::StartIndexServer(const std::string& client,
                                      const std::vector<std::string>& serves,
                                      const std::vector<std::string>& extra) {
  // Unlike StartHost, an empty client is not replaced by the fixture's own machine here.
  return children_.Start(IndexServerCommand(Root(), client, serves, extra), kIndexServerReady);
}

std::string HostSiteFixture::MachineDirOf(const std::string& client) const {
  return client.empty() ? MachineDir() : Root() + "/machines/" + client;
}

std::string HostSiteFixture::CacheOf(const std::string& client) const {
  return MachineDirOf(client) + "/IndexCache";
}

std::string HostSiteFixture::ServiceLog(const std::string& client) const {
  // A log not yet written reads as "", so a test can poll it from the moment it starts the
  // service.
  return ReadFile(MachineDirOf(client) + "/logs/LogManager.log");
}

std::string HostSiteFixture::CleanupLog(const std::string& client) const {
  return ReadFile(MachineDirOf(client) + "/logs/IndexCacheCleanup.log");
}

// Counts from the beginning of the log, not from the call: after two earlier cleanups, waiting for
// the next one takes n = 3.
bool HostSiteFixture::CleanupsEnded(int n) const {
  const std::string ended = "Cleanup thread exiting.";
  const std::string log = CleanupLog();
  int count = 0;
  for (size_t at = log.find(ended); at != std::string::npos; at = log.find(ended, at + 1)) ++count;
  return count >= n;
}

std::string HostSiteFixture::Read(const std::string& path) { return ReadFile(path); }

bool HostSiteFixture::Eventually(const std::function<bool()>& pred,
                                 const std::string& what) const {
  return WaitUntil(pred, guard_, what, std::chrono::milliseconds(20));
}

}  // namespace testsupport
