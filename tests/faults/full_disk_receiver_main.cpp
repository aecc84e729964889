// lm-full-disk-receiver --site DIR --client NAME --store DIR --journal FILE
//                       --full-flag FILE --events FILE
//
// The scripted receiving log manager (tests/shipping/scripted_remote_lm.h)
// on a disk that is full while the file --full-flag exists: through the OS
// seam, a file opened for writing under --store takes its first 4 KiB and
// then every write fails with ENOSPC. Each refused write appends a line
// "enospc <path>" to --events. Prints "lm-full-disk-receiver ready NAME"
// once it serves and runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "appmgr/platform_info.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"
#include "scripted_remote_lm.h"

namespace {

constexpr size_t kBytesBeforeFull = 4096;

class FullDiskOs : public FXPosixOs {
 public:
  FullDiskOs(std::string store, std::string fullFlag, std::string events)
      : store_(std::move(store) + "/"), fullFlag_(std::move(fullFlag)), events_(std::move(events)) {}

  int Open(const char* path, int flags, mode_t mode) override {
    const int fd = FXPosixOs::Open(path, flags, mode);
    if (fd >= 0 && (flags & (O_WRONLY | O_RDWR)) != 0 && std::string(path).rfind(store_, 0) == 0) {
      std::lock_guard<std::mutex> guard(mu_);
      written_[fd] = {path, 0};
    }
    return fd;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> guard(mu_);
      written_.erase(fd);
    }
    return FXPosixOs::Close(fd);
  }
  ssize_t Write(int fd, const void* buffer, size_t len) override {
    std::string refused;
    {
      std::lock_guard<std::mutex> guard(mu_);
      auto it = written_.find(fd);
      if (it != written_.end() && access(fullFlag_.c_str(), F_OK) == 0) {
        const size_t room = kBytesBeforeFull - std::min(it->second.bytes, kBytesBeforeFull);
        if (room == 0) {
          refused = it->second.path;
        } else {
          len = std::min(len, room);
        }
      }
    }
    if (!refused.empty()) {
      Note("enospc " + refused + "\n");
      errno = ENOSPC;
      return -1;
    }
    const ssize_t n = FXPosixOs::Write(fd, buffer, len);
    if (n > 0) {
      std::lock_guard<std::mutex> guard(mu_);
      auto it = written_.find(fd);
      if (it != written_.end()) it->second.bytes += static_cast<size_t>(n);
    }
    return n;
  }

 private:
  struct Written {
    std::string path;
    size_t bytes;
  };
  // Appended past the seam, so that the events file is never itself full.
  void Note(const std::string& line) {
    const int fd = ::open(events_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
  }

  const std::string store_;
  const std::string fullFlag_;
  const std::string events_;
  std::mutex mu_;  // guards written_
  std::map<int, Written> written_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: lm-full-disk-receiver --site DIR --client NAME --store DIR --journal FILE "
               "--full-flag FILE --events FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string site, client, journal, fullFlag, events;
  shippingtest::ScriptedRemoteLm::Script script;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--site") site = value;
    else if (arg == "--client") client = value;
    else if (arg == "--store") script.storeDir = value;
    else if (arg == "--journal") journal = value;
    else if (arg == "--full-flag") fullFlag = value;
    else if (arg == "--events") events = value;
    else return Usage();
  }
  if (argc % 2 != 1 || site.empty() || client.empty() || script.storeDir.empty() ||
      journal.empty() || fullFlag.empty() || events.empty())
    return Usage();

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread inherits the mask

  PlatformSite::Set(site, client);
  TXPlatformInfo registry;
  std::string scale;
  if (registry.getString("Platform", "TimeScale", &scale) && !scale.empty())
    runtime::SetTimeScale(std::strtod(scale.c_str(), nullptr));
  EvDebug::SetProcessLogName("RemoteLogManager");

  FullDiskOs os(script.storeDir, fullFlag, events);
  FXOsOverride full(os);
  shippingtest::ScriptedRemoteLm receiver(script, journal);
  CZuError err = receiver.Start(client);
  if (err.IsError()) {
    std::fprintf(stderr, "lm-full-disk-receiver: %s\n", err.AsString().c_str());
    return 1;
  }
  std::printf("lm-full-disk-receiver ready %s\n", client.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  receiver.Stop();
  return 0;
}
