// JobDirBuilder: builds a job log directory the way the stream intake leaves
// one: database folders, stream folders with their directory information,
// component folders with action logs and a commit file. JobDirFixture: a
// test with one such directory in a temporary folder. Used by the
// collect-file, job-commit and resumption tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/temp_dir.h"

namespace shippingtest {

class JobDirBuilder {
 public:
  explicit JobDirBuilder(std::string jobDir = "") : jobDir_(std::move(jobDir)) {}
  const std::string& JobDir() const { return jobDir_; }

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

 protected:
  std::string jobDir_;
};

class JobDirFixture : public ::testing::Test, public JobDirBuilder {
 protected:
  JobDirFixture() { FreshJobDir(); }
  // Starts over with a new, empty job log directory.
  void FreshJobDir() {
    dir_ = std::make_unique<testsupport::TempDir>("lmjobdir");
    jobDir_ = dir_->Path();
  }

  std::unique_ptr<testsupport::TempDir> dir_;
};

}  // namespace shippingtest
