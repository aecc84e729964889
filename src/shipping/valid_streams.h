// Valid-stream discovery: which streams of a job this machine's index cache
// holds logs of that a requesting log manager should fetch, either from the
// job-commit file of one named database or by walking the job's log
// directory (databases, their stream folders and the temporary archive-file
// lists). Reads files only; changes nothing.
//
// Threads: any thread; no lock of its own (the stream-directory information
// file is read under its file lock). Failures: the file system's error with
// the locations pushed, or error 22 with the texts below; on failure the
// outputs hold what was found so far and must not be sent as an answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "messages/message_classes.h"

namespace I2 {

// What a valid-streams request asks (Indexing::FetchValidStreamsReq).
struct ValidStreamsQuery {
  uint64_t jobId = 0;
  uint32_t flags = 0;
  std::vector<uint32_t> jobAfileIds;  // archive-file ids the requester counts as the job's
  std::string clientName;
  std::string backupSet;
  std::string dbName;  // "" for every database of the job
  uint32_t hubgroupId = 0;

  static ValidStreamsQuery FromRequest(WQMessageBase& request);
};

// Fills out (database name, then one stream id per entry of the job-commit
// file at path, then the database name itself as the last entry). Error 22
// "Failed to read job commit xml from file [%s]"; out is unchanged on failure.
CZuError FillDbStreamsFromJobCmt(const std::string& path, const std::string& dbName,
                                 Indexing::DbStreams& out);

// Fills reply (databases with valid streams, and the valid archive-file ids
// ascending) for query. A job without a log directory is an empty answer.
// Names from the request that could leave the job's log directory are
// refused (error 22).
CZuError FindValidStreams(const ValidStreamsQuery& query, Indexing::FetchValidStreamsResp& reply);

}  // namespace I2
