/*
 * Holds the child processes of a test and addresses them by index, which also names each child's
 * error file. Nothing here takes a child off the list, so an index stays valid after its process
 * has ended. Stop signals a child, Finish waits for it to end by itself, and both give up after
 * guard_.
 */
#include "testsupport/site_children.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "testsupport/file_text.h"
#include "testsupport/ready_child.h"

namespace testsupport {

int SiteChildren::Start(const std::vector<std::string>& argv, const std::string& ready) {
  // The child is added before it starts, so a failed start uses up an index too: if child 0 fails,
  // the next is 1.
  children_.push_back(std::make_unique<ChildProcess>());
  const int i = static_cast<int>(children_.size()) - 1;
  return StartWhenReady(*children_.back(), argv, ErrPath(i), ready, guard_) ? i : -1;
}

bool SiteChildren::Running(int i) const {
  return i >= 0 && static_cast<size_t>(i) < children_.size() && children_[i]->Pid() > 0;
}

bool SiteChildren::Stop(int i, int signal, int* status) {
  if (i < 0 || static_cast<size_t>(i) >= children_.size()) {
    ADD_FAILURE() << "no child " << i << " to stop";
    return false;
  }
  ChildProcess& child = *children_[static_cast<size_t>(i)];
  int ended = -1;
  // A child already collected counts as stopped, and status is left as the caller set it.
  if (child.Pid() <= 0) return true;
  // The zero wait collects a child that has ended by itself, so no signal is sent to it.
  if (!child.WaitForExit(ended, std::chrono::milliseconds(0))) {
    kill(child.Pid(), signal);
    if (!child.WaitForExit(ended, guard_)) {
      ADD_FAILURE() << "child " << i << " did not end";
      return false;
    }
  }
  if (status != nullptr) *status = ended;
  return true;
}

int SiteChildren::Finish(int i, std::vector<std::string>& lines) {
  lines.clear();
  if (!Running(i)) {
    ADD_FAILURE() << "no child " << i << " to wait for";
    return -1;
  }
  ChildProcess& child = *children_[static_cast<size_t>(i)];
  int status = -1;
  if (!child.WaitForExit(status, guard_)) {
    ADD_FAILURE() << "gave up waiting for child " << i << " to end";
    return -1;
  }
  lines = child.Lines();
  return status;
}

void SiteChildren::StopAll() {
  // Goes backwards, so a child that relies on one started earlier ends before it.
  for (size_t i = children_.size(); i-- > 0;) {
    if (Running(static_cast<int>(i))) Stop(static_cast<int>(i), SIGTERM);
  }
}

std::string SiteChildren::ErrPath(int i) const {
  return folder_ + "/child" + std::to_string(i) + ".err";
}

std::string SiteChildren::ErrText(int i) const { return ReadFile(ErrPath(i)); }

}  // namespace testsupport
