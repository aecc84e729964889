// RunHeldRequester: a request that is never answered (a cleanup), sent by
// lm-sim-requester as a child of the test, whose session stays open until
// the work it asked for has ended: the cleanup's worker takes the session
// its request came on before any pass runs, and a requester gone by then
// (its own wait for an answer run out) would have it clean nothing. The
// requester is ended after; an answer it printed is a test failure.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/site_children.h"

namespace testsupport {

// Starts argv (lm-sim-requester's command line without --wait) among
// children and waits, up to limit, until ended() holds; the requester
// ending first is a failure naming its stderr. False after a test failure.
bool RunHeldRequester(SiteChildren& children, std::vector<std::string> argv,
                      const std::function<bool()>& ended, const std::string& what,
                      std::chrono::milliseconds limit);

}  // namespace testsupport
