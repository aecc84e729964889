// What an index server's record (the journal of lm-sim-index-server:
// machines/<client>/IndexServer/playback.log, one tab-separated line per
// playback request: engine type, file type, path, backup set, database,
// stream, job id) says about one job's logs: how many were played back, any
// twice, and whether each stream's logs came in the order they were written
// (per stream component, ActionLog_<n>.al with n rising). Pure reading; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/error.h"

namespace simbackup {

struct PlaybackSummary {
  size_t played = 0;      // playback requests of the job (of one engine type)
  size_t duplicates = 0;  // requests for a path already played back
  bool inOrder = true;
  std::map<std::string, size_t> perStream;
};

// The summary of jobId's requests for engineType in the journal; a journal
// that does not exist yet reads as empty.
CZuError ReadPlayback(const std::string& journal, uint64_t jobId, int engineType,
                      PlaybackSummary& summary);

// The journal of the index server of machine client in the current site.
std::string PlaybackJournalOf(const std::string& client);

}  // namespace simbackup
