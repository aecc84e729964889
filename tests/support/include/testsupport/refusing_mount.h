// RefusingMount: a FUSE mount (bindfs) of one folder at another, which
// answers any rename flag with EINVAL as the NFS client and many FUSE file
// systems do: a network share on the machine. Where the machine offers no
// FUSE (no /dev/fuse, no bindfs, a mount refused) nothing is mounted and
// Reason says why, for the test's skip. Unmounted when destroyed (detached
// when busy), so a failed test leaves no mount behind. One owner; the
// caller's thread.
#pragma once

#include <string>

namespace testsupport {

class RefusingMount {
 public:
  // Mounts under (a folder) at at (an empty folder); stderrPath takes
  // bindfs's complaints.
  RefusingMount(const std::string& under, const std::string& at, const std::string& stderrPath);
  ~RefusingMount();
  RefusingMount(const RefusingMount&) = delete;
  RefusingMount& operator=(const RefusingMount&) = delete;

  bool Mounted() const { return mounted_; }
  // Why nothing is mounted ("" when mounted).
  const std::string& Reason() const { return reason_; }
  // Unmounts now; nothing when not mounted.
  void Unmount();

 private:
  std::string at_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace testsupport
