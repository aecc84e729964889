/*
 * Tests each received archive with 7zz and reports those that fail, or that none was received.
 */
#include "collect_invariants.h"

#include "bench_peer.h"
#include "verdict_support.h"

namespace chaos {

Verdict CollectionsPassSevenZipTest(const std::vector<CollectRun>& collections) {
  Offenders offenders;
  const std::string sevenZip = FindProgram("7zz");
  // Without the program the loop skips everything, so the count of received archives is not judged
  // below.
  if (sevenZip.empty()) offenders.Add("7zz is not installed: no collection was tested");
  size_t received = 0;
  for (const CollectRun& run : collections) {
    // An empty archive path means the collection was not received whole.
    if (run.archive.empty() || sevenZip.empty()) continue;
    ++received;
    if (benchsupport::RunQuiet({sevenZip, "t", run.archive}) != 0)
      offenders.Add("7zz t fails on " + run.archive + " (" + run.kind + " of " + run.machine + ")");
  }
  if (received == 0 && !sevenZip.empty()) offenders.Add("no collection was received");
  return {"collections-pass-7zz-test", offenders.Breach()};
}

}  // namespace chaos
