// RebuildRun: what the rebuild road noted of one rebuild. Plain data.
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

}  // namespace chaos
