// What a rebuild's push sends of one job: each stream's three levels and its
// logs, read before anything is sent (playback_push.cpp sends them).
//
// A job pushed from its job-commit file sends, per stream, only the logs
// found in the stream's folder whose numbers the file's count covers: a
// count read from the file bounds the logs, it does not make them. A count
// beyond what is there is logged at level -1 with the number missing, and
// the index server finds them missing when it plays the job-commit file.
// Threads: any; no state. Failures: the job-commit file not opened or read
// (error 22 "Failed to read job commit file during CommitJob [%llu] during
// reconstruction of DB [%s]", also logged), a level that is no safe name, or
// a stream folder that is there but cannot be listed (one not there holds
// no log).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace I2 {

struct PushStream {
  std::string stream, second, third;
  uint32_t first = 1;
  uint32_t last = 0;  // first > last: nothing
  // A stream of the job-commit file: the logs of first..last found in its
  // folder, ascending; only they are sent.
  bool listed = false;
  std::vector<uint32_t> present;
};

// dbDir/stream/second/third.
std::string StreamDir(const std::string& dbDir, const PushStream& s);

// The streams of the job-commit file in dbDir (job jobId of database dbName,
// for the lines), each with its logs present.
[[nodiscard]] CZuError ReadPushStreams(const std::string& dbDir, const std::string& dbName,
                                       uint64_t jobId, std::vector<PushStream>& streams);

}  // namespace I2
