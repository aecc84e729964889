/*
 * Runs a requester that is expected to get no answer while the test waits for ended() to hold. The
 * requester must stay alive until then; it is stopped with SIGTERM, and an "answer " line in its
 * output fails the test.
 */
#include "testsupport/held_requester.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "testsupport/wait_until.h"

namespace testsupport {

bool RunHeldRequester(SiteChildren& children, std::vector<std::string> argv,
                      const std::function<bool()>& ended, const std::string& what,
                      std::chrono::milliseconds limit) {
  // Its wait for an answer (clock seconds) outlasts any test; the test ends it.
  argv.insert(argv.end(), {"--wait", "1000000"});
  const int requester = children.Start(argv, "");
  if (requester < 0) return false;
  ChildProcess& child = children.Child(requester);
  bool gone = false;
  int status = -1;
  const bool done = WaitUntil(
      [&] {
        // gone remembers the exit, so a child already reaped is not waited for again.
        gone = gone || child.WaitForExit(status, std::chrono::milliseconds(0));
        return gone || ended();
      },
      limit, what, std::chrono::milliseconds(20));
  // ended() is asked once more, as it may have come true just around the requester's exit.
  if (done && gone && !ended()) {
    ADD_FAILURE() << "the requester ended (status " << status << ") before " << what << ": "
                  << children.ErrText(requester);
    return false;
  }
  // Also reached after a wait that timed out, so the requester is stopped then too.
  if (!children.Stop(requester, SIGTERM)) return false;
  for (const std::string& line : child.Lines()) {
    if (line.rfind("answer ", 0) == 0) {
      ADD_FAILURE() << "the request was answered: " << line;
      return false;
    }
  }
  return done;
}

}  // namespace testsupport
