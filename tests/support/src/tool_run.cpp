/*
 * Runs outside tools for tests and finds them on PATH. RunTool reports a failed start or a timeout
 * to gtest and returns -1, but passes a tool's own nonzero status back silently, so callers must
 * check it.
 */
#include "testsupport/tool_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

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

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string program = folder + "/" + name;
    // Empty PATH entries, which a shell takes as the current folder, are skipped.
    if (!folder.empty() && ::access(program.c_str(), X_OK) == 0) return program;
  }
  return "";
}

}  // namespace testsupport
