// CacheFixture: a site playing one machine whose index directory manager is
// initialised for it, with verbs that build stream descriptions.
#pragma once

#include <cstdint>
#include <string>

#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "testsupport/site_fixture.h"

namespace indexutils_test {

// What a stream description names.
struct StreamNames {
  std::string client;
  uint32_t hubgroupId = 2;
  std::string backupSet;
  uint64_t jobId = 0;
  uint32_t flags = 0;
  std::string db;
  std::string stream;
  std::string secondId;
  std::string thirdId;
};

class CacheFixture : public testsupport::SiteFixture {
 protected:
  void SetUp() override;

  static I2::IndexDirManager& Dirs() { return *I2::IndexDirManager::Instance(); }
  // This machine's index cache root.
  std::string CacheRoot() const { return MachineDir() + "/IndexCache"; }
  // A stream description of names; the database identity only when db or
  // an identifier is set.
  static Indexing::StreamInfo MakeStream(const StreamNames& names);
};

}  // namespace indexutils_test
