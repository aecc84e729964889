/*
 * Builds and dismantles the two-machine site around each test, and ties clientB's index server to
 * the backup set that setup names.
 */
#include "two_machine_fixture.h"

#include "runtime/clock.h"
#include "testsupport/site_rows.h"

namespace fetchtest {

void TwoMachineFixture::SetUp() {
  HostSiteFixture::SetUp();
  static int testNumber = 0;
  // The static counter outlives each fixture object, so successive tests in one process get bs1,
  // bs2 and so on.
  backupSet_ = "bs" + std::to_string(++testNumber);
  AddMachine(kMachineA);
  SetHostRegistry("5", true);
  SetRegistry("Indexing", "UPLOAD_RETRY_INTERVAL", "10");
  SetRegistry("Indexing", "UPLOAD_CONN_TIME_OUT", "1000000");
  runtime::SetTimeScale(kTestTimeScale);
  UseIndexDirsOf(kMachineB);
}

void TwoMachineFixture::TearDown() {
  children_.StopAll();
  // Undoes the setup's scale, or one a test set itself.
  runtime::SetTimeScale(1.0);
  HostSiteFixture::TearDown();
}

void TwoMachineFixture::StartIndexServer() {
  // Needs the name from SetUp: bs1 gives "bs1:*".
  HostSiteFixture::StartIndexServer(kMachineB, {backupSet_ + ":*"});
}

void TwoMachineFixture::ServeOnB() { testsupport::AssignIndexServer(backupSet_, "*", kMachineB); }

}  // namespace fetchtest
