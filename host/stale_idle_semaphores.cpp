#include "stale_idle_semaphores.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "foundation/directory.h"
#include "host_options.h"
#include "runtime/md_process.h"
#include "runtime/named_semaphore.h"

namespace lmhost {

namespace {

// Where the system keeps named semaphores, each as "sem.<name>".
constexpr char kSemaphoreFolder[] = "/dev/shm";
constexpr char kSemaphorePrefix[] = "sem.";
// Longest process id we read (pid_t is 32 bits).
constexpr size_t kMaxPidDigits = 10;

// The process id at the end of a default idle semaphore's name; 0 if none.
long PidOf(const std::string& name) {
  const size_t dash = name.rfind('-');
  if (dash == std::string::npos) return 0;
  const std::string digits = name.substr(dash + 1);
  if (digits.empty() || digits.size() > kMaxPidDigits ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::strtol(digits.c_str(), nullptr, 10);
}

// A host that has ended is gone also while its parent (the launcher that
// started it) has not yet reaped it.
bool ProcessGone(long pid) { return !MDProcess(pid).isAlive(); }

}  // namespace

std::vector<std::string> RemoveStaleIdleSemaphores(const std::string& client,
                                                   const std::string& service) {
  std::vector<std::string> candidates;
  CZuDirectory reader;
  CZuError err = reader.Open(kSemaphoreFolder, std::string(kSemaphorePrefix) + "*", false);
  for (bool done = false; !err.IsError();) {
    SZuDirEntry entry;
    err = reader.GetEntry(&entry, done);
    if (err.IsError() || done) break;
    const std::string name = "/" + entry.name.str().substr(sizeof kSemaphorePrefix - 1);
    const long pid = PidOf(name);
    if (pid <= 0 || pid > INT32_MAX || pid == ::getpid()) continue;
    // Only a name a host of this client and of an instance of this service
    // (the launcher numbers them: LogManager_1, LogManager_27) would make,
    // exactly.
    const std::string head = "/lmidle-" + client + "-";
    const std::string tail = "-" + std::to_string(pid);
    if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0) continue;
    const std::string instance = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (BaseServiceName(instance) == BaseServiceName(service) &&
        DefaultIdleSemaphoreName(client, instance, pid) == name && ProcessGone(pid))
      candidates.push_back(name);
  }
  std::vector<std::string> removed;
  for (const std::string& name : candidates) {
    if (TxNamedSemaphore::Remove(name)) removed.push_back(name);
  }
  return removed;
}

}  // namespace lmhost
