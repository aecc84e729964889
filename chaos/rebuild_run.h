// RebuildRun: what the rebuild road noted of one rebuild, and the reading of
// those notes that tells a host kept busy by a rebuild no index server can
// end. Plain data; the reading is a pure function.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace chaos {

struct RebuildRun {
  std::string machine;
  pid_t host = 0;                 // the host that was asked
  pid_t server = 0;               // the index server that asked
  size_t playbackFrom = 0;        // playback journal's size when it began
  size_t liveFrom = 0;            // live journal's entries when it began
  bool requested = false;         // the index server recorded its request as sent
  std::vector<uint64_t> asked;    // the jobs its request named
  std::vector<long long> stored;  // db's live updates answered stored before it began
  bool complete = false;          // every job it asked for answered, then complete
  bool failureNoticed = false;    // the log manager sent it a failure notice
  // Its host and index server both still ran when the wait for its answer
  // ended, and where the playback journal then stood.
  bool livedThrough = false;
  size_t playbackTo = 0;
  bool replayed = false;          // every stored update arrived again within the wait
  // The host was started again before they all arrived: the replay lived in
  // it and is not tried again (the index server would ask anew).
  bool replayCut = false;
  // The index server's live journal could not be read (a breach).
  std::string unread;
};

// Whether host (pid) of machine keeps the reconstruction task of a rebuild
// whose index server is gone: the last request that reached this host (each
// rebuild is a reconstruction of its own and takes the task over, one of no
// jobs ending it) asked for jobs and was not answered as complete, and the
// machine's index server now (server, 0 when none runs) is not the one that
// asked. The task waits for
// that server's notices and goes only when a newer request takes it over,
// the host is started again or its deadline (two hours of clock from the
// push) passes; until then the host is never idle.
bool KeepsAbandonedRebuild(const std::vector<RebuildRun>& runs, const std::string& machine,
                           pid_t host, pid_t server);

}  // namespace chaos
