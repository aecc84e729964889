// The live-logs archive-file query of the central server as plain values:
// Indexing::LiveUpdatesArchFileInfoReq (backup set, database name,
// restore-from time) and the Indexing::ArchFile list of its answer
// Indexing::LiveUpdatesArchFileInfoResp. Pure functions on messages the
// caller holds; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class WQMessageBase;

namespace I2::Utils {

struct LiveLogsArchFileQuery {
  std::string backupSet;         // field 3 (index 6)
  std::string dbName;            // field 2
  uint32_t restoreFromTime = 0;  // field 1
};

// One Indexing::ArchFile.
struct LiveLogsArchFile {
  uint32_t afileNumber = 0;   // field 1
  uint32_t group = 0;         // field 2
  uint32_t installation = 0;  // field 3
  uint32_t appId = 0;         // field 4: handed to the restore job's set-up
};

void WriteLiveLogsArchFileQuery(WQMessageBase& request, const LiveLogsArchFileQuery& query);
LiveLogsArchFileQuery ReadLiveLogsArchFileQuery(const WQMessageBase& request);
void WriteLiveLogsArchFiles(WQMessageBase& response, const std::vector<LiveLogsArchFile>& files);
std::vector<LiveLogsArchFile> ReadLiveLogsArchFiles(WQMessageBase& response);

}  // namespace I2::Utils
