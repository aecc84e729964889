// Admission of the finished log files handed to a backup stream. Their paths
// come from the network, so a file is queued only when it is a regular file
// lying directly in the stream component's log folder (which lies inside
// this machine's index cache), and it is queued under its name there. The
// folder is resolved once (every link followed); a file's folder is
// resolved only when its path does not name the resolved folder as it
// stands, and the file itself must not be a link, so no link can lead a
// queue out of the folder. The resolved folder may be held open, so each
// file is looked up in it by name rather than by walking its whole path.
// Pure checks of the file system; any thread.
// Failures: error 22 saying why a path is refused, or the errno of a path
// that cannot be resolved.
#pragma once

#include <string>
#include <utility>

#include "foundation/error.h"

namespace I2 {

// A folder held open by a path-only handle; closed with the object.
// Move-only.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() { Close(); }

  // Opens the resolved folder (from ResolveLogFolder), following no link.
  // A folder that cannot be opened is held by none: Fd() is then -1.
  static HeldFolder Open(const std::string& resolvedFolder);
  int Fd() const { return fd_; }

 private:
  void Close();
  int fd_ = -1;
};

// The resolved path of a stream component's log folder, refused when it
// does not lie inside this machine's index cache.
CZuError ResolveLogFolder(const std::string& folder, std::string& resolved);

// name: the name of the file at path inside resolvedFolder (from
// ResolveLogFolder). held: that folder held open, or none; the file is
// looked up by its full path when the held folder does not show it (the
// folder may have been made again since it was opened).
CZuError AdmitLogFile(const std::string& path, const std::string& resolvedFolder,
                      const HeldFolder& held, std::string& name);

}  // namespace I2
