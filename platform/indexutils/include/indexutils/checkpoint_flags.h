// The checkpoint marks of an index database after its checkpoint backup: a
// checkpoint status added to the database's ".dbInfo" (Indexing::DbProps,
// the form the index-cache cleanup reads) and the summaries the caller
// sends on to the central server (Indexing::SetIdxDbStatusForCheckPoint).
// Runs on the caller's thread while the index server holds the database
// locked; no lock of its own. Failures: the file system's errors, error 22
// for a properties file that does not read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "messages/message_classes.h"

namespace I2 {

// One checkpoint summary.
struct cp_summary_t {
  std::string dbKey;      // "<backup set>:<database>"
  std::string jobText;    // the checkpointing job's id in decimal
  std::string dbPath;     // the database folder
  int32_t checkpointTime = 0;  // seconds of calendar time
  Indexing::CheckpointStatus status;  // as added to ".dbInfo"
};

// For a checkpointed database (dbPath = <index dir>/<backup set>/<dbName>):
// adds a status at the current calendar time to dbPath/.dbInfo (made when
// missing) naming every application of its earlier statuses, and the
// pseudo index-server application id when not 0, each at that time; the
// status is summarised in summaries. Not checkpointed: nothing changes and
// no summary is given. The two ints and lastTime are accepted for the
// callers' form (lastTime receives the time written, or 0).
CZuError ResetCheckPointFlags(const std::string& dbPath, bool checkpointed,
                              const std::string& dbName, int64_t jobId, uint32_t pseudoAppId,
                              std::vector<cp_summary_t>& summaries, int reserved1,
                              int reserved2, int64_t& lastTime);

}  // namespace I2
