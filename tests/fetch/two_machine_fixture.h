// TwoMachineFixture: a temporary site with two machines, "clientA" (a
// storage server, where backup streams run) and "clientB" (the index server
// of the databases, and the machine this test process plays). Both can run
// the real lm-host with the service library; clientB's simulated index
// server serves every database of the test's backup set. The site's clock
// runs a hundred times faster than real time in the children, and
// kTestTimeScale in this process (its waits of minutes take seconds); the
// test's own polls are real time, bounded by a guard.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/site_fixture.h"

namespace fetchtest {

using Lines = std::vector<std::string>;

inline constexpr char kMachineA[] = "clientA";
inline constexpr char kMachineB[] = "clientB";
inline constexpr double kTestTimeScale = 0.02;

class TwoMachineFixture : public testsupport::SiteFixture {
 protected:
  TwoMachineFixture() : SiteFixture(kMachineB) {}

  void SetUp() override;
  void TearDown() override;

  // lm-host of machine client as its "LogManager"; the child's index.
  size_t StartHost(const std::string& client);
  // clientB's simulated index server, serving the backup set's databases.
  void StartIndexServer();
  // Makes clientB the index server of every database of the backup set.
  void ServeOnB();
  // Starts argv and waits for its ready line; the child's index.
  size_t Start(const Lines& argv, const std::string& ready);
  testsupport::ChildProcess& Child(size_t index) { return *children_[index]; }
  // Ends the child (SIGTERM, then waits).
  void Stop(size_t index);

  // <site>/machines/<client>/IndexCache
  std::string CacheOf(const std::string& client) const;
  std::string ServiceLog(const std::string& client) const;
  static std::string Read(const std::string& path);
  static bool Eventually(const std::function<bool()>& pred);

  std::string backupSet_;  // unique per test

 private:
  std::vector<std::unique_ptr<testsupport::ChildProcess>> children_;
};

}  // namespace fetchtest
