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
#include <string>
#include <vector>

#include "testsupport/host_site_fixture.h"

namespace fetchtest {

using Lines = std::vector<std::string>;

inline constexpr char kMachineA[] = "clientA";
inline constexpr char kMachineB[] = "clientB";
inline constexpr double kTestTimeScale = 0.02;

class TwoMachineFixture : public testsupport::HostSiteFixture {
 protected:
  TwoMachineFixture() : HostSiteFixture(kMachineB, std::chrono::milliseconds(60000)) {}

  void SetUp() override;
  void TearDown() override;

  // clientB's simulated index server, serving the backup set's databases.
  void StartIndexServer();
  // Makes clientB the index server of every database of the backup set.
  void ServeOnB();

  std::string backupSet_;  // unique per test
};

}  // namespace fetchtest
