// HostSiteFixture: a SiteFixture whose machines run the real host (lm-host
// with the service library) and simulated peers as children of the test.
// Verbs set the host's registry, start and stop the children, set up this
// process's index folders and the media folder, assign index servers and
// read what the services logged. TearDown ends every child still running
// (newest first) before the site goes. Tests run one at a time.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/site_children.h"
#include "testsupport/site_fixture.h"
#include "testsupport/wait_until.h"

namespace testsupport {

class HostSiteFixture : public SiteFixture {
 protected:
  explicit HostSiteFixture(std::string clientName = "client1",
                           std::chrono::milliseconds guard = kWaitGuard);

  void SetUp() override;
  void TearDown() override;

  // The site's clock a hundred times fast ([Platform] TimeScale 0.01), the
  // services' [Platform] DebugLevel, the service library lm-host loads and,
  // when onDemand, the host program a launcher starts on another machine.
  // This process logs errors only.
  void SetHostRegistry(const std::string& debugLevel, bool onDemand);
  // This process's index folders, those of machine client (engine 1).
  void UseIndexDirsOf(const std::string& client);
  // Root()/media, where archive files go.
  void MakeMedia();

  // Starts argv and waits for its line starting with ready: its index
  // among the children (-1 after a test failure).
  int Start(const std::vector<std::string>& argv, const std::string& ready) {
    return children_.Start(argv, ready);
  }
  // Ends child i with signal unless it ended already, and reaps it.
  void Stop(int i, int signal = SIGTERM) { children_.Stop(i, signal); }
  pid_t Pid(int i) const { return children_.Pid(i); }
  ChildProcess& Child(int i) { return children_.Child(i); }

  // lm-host as machine client (this one when empty), extra words after:
  // its index among the children (-1 after a test failure).
  int StartHost(const std::string& client = "", const std::vector<std::string>& extra = {});
  // lm-sim-index-server of machine client serving serves.
  int StartIndexServer(const std::string& client, const std::vector<std::string>& serves,
                       const std::vector<std::string>& extra = {});

  // Root()/machines/<client> (this machine when empty).
  std::string MachineDirOf(const std::string& client) const;
  std::string CacheOf(const std::string& client = "") const;
  std::string ServiceLog(const std::string& client = "") const;
  std::string CleanupLog(const std::string& client = "") const;
  // Whether this machine's cleanup log says n cleanup workers ended
  // ("Cleanup thread exiting.").
  bool CleanupsEnded(int n) const;
  static std::string Read(const std::string& path);
  // Polls pred every 20 ms until it holds; false after a test failure
  // naming what when the guard ran out.
  bool Eventually(const std::function<bool()>& pred,
                  const std::string& what = "a condition of the test") const;

  std::chrono::milliseconds guard_;
  SiteChildren children_;
};

}  // namespace testsupport
