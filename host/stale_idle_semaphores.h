// Idle semaphores left behind by hosts that never stopped in order (killed
// with SIGKILL, or crashed). A host's default idle semaphore carries its
// process id (DefaultIdleSemaphoreName), so one whose process is gone
// belongs to nobody and would otherwise stay until the machine restarts.
// A process that has ended counts as gone also before its parent reaped it
// (a host the on-demand launcher started and that was then killed).
//
// Threads: any. Failures: a name that cannot be read or removed is passed
// over; the clean-up itself never fails.
#pragma once

#include <string>
#include <vector>

namespace lmhost {

// Removes the default idle semaphores of client and of any instance of
// service (the same name before its last "_") whose host process no longer
// exists; the names removed.
std::vector<std::string> RemoveStaleIdleSemaphores(const std::string& client,
                                                   const std::string& service);

}  // namespace lmhost
