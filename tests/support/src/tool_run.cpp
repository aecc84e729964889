#include "testsupport/tool_run.h"

#include <gtest/gtest.h>

#include "testsupport/child_process.h"

namespace testsupport {

int RunTool(const std::vector<std::string>& argv, const std::string& stderrPath,
            std::vector<std::string>* lines, std::chrono::milliseconds limit) {
  ChildProcess child;
  std::string error;
  if (!child.Start(argv, stderrPath, error)) {
    ADD_FAILURE() << error;
    return -1;
  }
  int status = -1;
  if (!child.WaitForExit(status, limit)) {
    ADD_FAILURE() << "gave up waiting for " << argv[0] << " to end";
    return -1;
  }
  if (lines != nullptr) *lines = child.Lines();
  return status;
}

}  // namespace testsupport
