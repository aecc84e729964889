// Admission of the finished log files handed to a backup stream. Their paths
// come from the network, so a file is queued only when it is a regular file
// lying directly in the stream component's log folder (which lies inside
// this machine's index cache), and it is queued under its name there. The
// folder is resolved once (every link followed); a file's folder is
// resolved only when its path does not name the resolved folder as it
// stands, and the file itself must not be a link, so no link can lead a
// queue out of the folder. Pure checks of the file system; any thread.
// Failures: error 22 saying why a path is refused, or the errno of a path
// that cannot be resolved.
#pragma once

#include <string>

#include "foundation/error.h"

namespace I2 {

// The resolved path of a stream component's log folder, refused when it
// does not lie inside this machine's index cache.
CZuError ResolveLogFolder(const std::string& folder, std::string& resolved);

// name: the name of the file at path inside resolvedFolder (from
// ResolveLogFolder).
CZuError AdmitLogFile(const std::string& path, const std::string& resolvedFolder,
                      std::string& name);

}  // namespace I2
