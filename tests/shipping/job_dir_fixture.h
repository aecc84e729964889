// JobDirFixture: a job log directory built by the test in a temporary folder,
// the way the stream intake leaves one: database folders, stream folders with
// their directory information, component folders with action logs and a
// commit file. Used by the collect-file and job-commit shipping tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace shippingtest {

class JobDirFixture : public ::testing::Test {
 protected:
  const std::string& JobDir() const { return dir_->Path(); }
  // Starts over with a new, empty job log directory.
  void FreshJobDir() { dir_ = std::make_unique<testsupport::TempDir>("lmjobdir"); }

  // Makes db/stream/second/third with logs 1..logs (valid action logs of the
  // stream) and a commit file that says logs and chunks; its path.
  std::string Component(const std::string& db, const std::string& stream,
                        const std::string& second, const std::string& third, uint32_t logs,
                        uint32_t chunks = 0);
  // Writes the stream folder's directory information.
  void StreamInfoFile(const std::string& db, const std::string& stream,
                      const std::vector<unsigned int>& afileIds, int64_t alwaysValid,
                      const std::vector<std::string>& componentIds = {});
  // A temporary archive-file list called name in the job log directory.
  void TempAfileList(const std::string& name, const std::vector<unsigned int>& ids);
  // The entries of dir in the order the directory reader gives them.
  static std::vector<std::string> ReaderOrder(const std::string& dir);
  static std::string ReadFile(const std::string& path);
  // A valid action log of the stream at path.
  static void WriteLog(const std::string& path, const std::string& stream);

  std::unique_ptr<testsupport::TempDir> dir_ = std::make_unique<testsupport::TempDir>("lmjobdir");
};

}  // namespace shippingtest
