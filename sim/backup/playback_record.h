// What an index server's record (the journal of lm-sim-index-server:
// machines/<client>/IndexServer/playback.log, one tab-separated line per
// playback request: engine type, file type, path, backup set, database,
// stream, job id, request kind) says about one job's logs: how many were
// played back, any twice, and whether each stream's logs came in the order
// they were written (per stream component, ActionLog_<n>.al with n rising).
// Pure reading; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "foundation/error.h"

namespace simbackup {

// The request kinds a reading counts: every request, or those of a rebuild
// (the log manager's pushes of a rebuild's jobs) alone.
inline constexpr int64_t kAnyRequestKind = -1;
inline constexpr int64_t kRebuildRequestKind = 3;

struct PlaybackSummary {
  size_t played = 0;      // playback requests of the job (of one engine type)
  size_t duplicates = 0;  // requests for a path already played back
  bool inOrder = true;
  // Each log's first playback came after the first of every log written
  // before it (repeats of earlier logs, as after a restart, allowed).
  bool firstInOrder = true;
  std::map<std::string, size_t> perStream;
  std::set<std::string> paths;  // every path played back
};

// The summary of jobId's requests for engineType in the journal; a journal
// that does not exist yet reads as empty.
CZuError ReadPlayback(const std::string& journal, uint64_t jobId, int engineType,
                      PlaybackSummary& summary);
// The lines of a journal a reading counts: those from byte offset from to
// byte offset to (sizes the journal had), of requestKind alone unless it is
// kAnyRequestKind.
struct PlaybackWindow {
  size_t from = 0;
  size_t to = SIZE_MAX;
  int64_t requestKind = kAnyRequestKind;
};

// The same for every job in the journal, read once, by job id; only the
// lines of window.
CZuError ReadPlaybackOfJobs(const std::string& journal, int engineType,
                            std::map<uint64_t, PlaybackSummary>& summaries,
                            const PlaybackWindow& window = {});

// The journal of the index server of machine client in the current site.
std::string PlaybackJournalOf(const std::string& client);

}  // namespace simbackup
