// The simulated index server's rebuild record (IndexServer/rebuild.log of
// its machine): one tab-separated line per request asked ("asked"), job
// answered ("done"), failure notice ("failed") or completion ("complete").
// What the lines of one request say of it. Pure reading; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct RebuildAnswer {
  bool seenAsked = false;       // the request's "asked" line was read
  std::vector<uint64_t> asked;  // the jobs it named, in order
  // Every job it named was answered played and ok, and a completion of its
  // database followed the last of them. A completion before that (the
  // index server answers a playback beside the rebuild) does not count.
  bool complete = false;
  // A failure notice ("failed") came after the request's "asked" line.
  bool failureNoticed = false;
};

// The answer of the first request for dbKey ("<backup set>:<database>")
// in lines, the record's lines from where it stood before the request;
// with asker, the first that process sent (another may have resumed a
// rebuild it found unfinished just before).
RebuildAnswer ReadRebuildAnswer(const std::vector<std::string>& lines, const std::string& dbKey,
                                long asker = 0);

}  // namespace testsupport
