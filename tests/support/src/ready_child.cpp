/*
 * Starts a child and waits for its ready line, adding a test failure if it does not start or is
 * not ready in time. An empty ready text skips the wait. A child that is not ready is left to the
 * caller, with its error output in the failure message.
 */
#include "testsupport/ready_child.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace testsupport {

bool StartWhenReady(ChildProcess& child, const std::vector<std::string>& argv,
                    const std::string& stderrPath, const std::string& ready,
                    std::chrono::milliseconds limit) {
  std::string error;
  if (!child.Start(argv, stderrPath, error)) {
    ADD_FAILURE() << error;
    return false;
  }
  std::string line;
  if (ready.empty() || child.WaitForLine(ready, line, limit)) return true;
  std::ifstream in(stderrPath);
  std::stringstream text;
  text << in.rdbuf();
  ADD_FAILURE() << argv[0] << " not ready: " << text.str();
  return false;
}

}  // namespace testsupport
