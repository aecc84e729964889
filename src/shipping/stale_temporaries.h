// Stale temporaries: what a process cut off in the middle of a write leaves
// in the index cache. Files are written beside their final place under a
// hidden temporary name and renamed into place: ".<name>.<pid>.<n>.part"
// while a file is received from a peer, ".<name>.<pid>.<n>.tmp" while a log,
// record or published file is written. A crash leaves them for good; the
// start-up of the service removes those whose writer process has ended,
// and those older than the receive time-out, so that no transfer or write
// still under way loses its file (a writer's id taken over by another
// process keeps its temporary until then).
//
// Threads: any; the sweep keeps no state. Symbolic links are never followed.
// Failures: a folder that cannot be read or a file that cannot be removed
// is logged and passed over; the sweep itself never fails.
#pragma once

#include <cstddef>
#include <string>

namespace I2 {

// Seconds a temporary may stand unchanged before it counts as left over.
inline constexpr int kStaleTemporarySecs = 1800;

// Whether name is one of the temporary names above.
bool IsTemporaryName(const std::string& name);

// Removes every temporary under root (itself included) whose writer has
// ended or that was last changed more than kStaleTemporarySecs before the
// clock seam's wall time; the count removed.
size_t RemoveStaleTemporaries(const std::string& root);

// The same under the index cache of engineType.
void RemoveStaleCacheTemporaries(int engineType);

}  // namespace I2
