// A job's job-commit file (Indexing::JobCommit) as the index client writes
// it at the end of a database's streams: each stream's levels and how many
// logs it wrote. Test helper: a failure to write is a test failure; the file
// is written under a temporary name and renamed into place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct CommittedStream {
  std::string stream;          // the first level ("s1")
  std::string second = "p2";
  std::string third = "p3";
  int64_t logs = 0;
};

// The file's XML; jobTime, when given, is the job's time.
std::string JobCommitXml(const std::vector<CommittedStream>& streams,
                         std::optional<int64_t> jobTime = std::nullopt);
void WriteJobCommit(const std::string& path, const std::vector<CommittedStream>& streams,
                    std::optional<int64_t> jobTime = std::nullopt);

// The job's time the file at path gives; none when it cannot be read or
// parsed or gives no time.
std::optional<int64_t> ReadJobCommitTime(const std::string& path);

}  // namespace testsupport
