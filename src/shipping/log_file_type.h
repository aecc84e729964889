// Indexing::LogFileType: what kind of file an upload queue carries. The value
// travels as a 64-bit integer in the transfer and playback requests.
#pragma once

#include <cstdint>

namespace Indexing {

enum LogFileType : int32_t {
  LOG_FILE_TYPE_INDEX_LOG = 0,   // an action log of a backup stream
  LOG_FILE_TYPE_JOB_COMMIT = 1,  // the job-commit file of a database
};

}  // namespace Indexing
