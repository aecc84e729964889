// The invariant of the collect road, checked once the roads have finished:
// the 7z program (7zz) tests every archive a collection received. Reads
// only; a missing 7zz is a breach that says so, never a pass. Any thread.
#pragma once

#include <vector>

#include "collect_road.h"
#include "invariants.h"

namespace chaos {

Verdict CollectionsPassSevenZipTest(const std::vector<CollectRun>& collections);

}  // namespace chaos
