// MediaMount: the site's media folder on a small file system of the run's
// own (a tmpfs, owner-only), which the fault injector fills: Fill shrinks
// it to what it holds, so every write there fails with ENOSPC until Free
// gives it its room back. Mounting needs the right to mount (root); a run
// without it says so and goes on without the full-media fault.
//
// Threads: one caller at a time (the run's main thread mounts, the
// injector fills and frees). Failures: false with the reason. The
// destructor unmounts, first copying what media holds to "media.kept"
// beside it when asked to keep it.
#pragma once

#include <string>

namespace chaos {

class MediaMount {
 public:
  MediaMount() = default;
  ~MediaMount();
  MediaMount(const MediaMount&) = delete;
  MediaMount& operator=(const MediaMount&) = delete;

  bool Mount(const std::string& dir, std::string& error);
  bool Mounted() const { return !dir_.empty(); }
  bool Fill(std::string& error);
  bool Free(std::string& error);
  void KeepCopy() { keepCopy_ = true; }

 private:
  bool Resize(unsigned long long bytes, std::string& error);

  std::string dir_;
  bool keepCopy_ = false;
};

}  // namespace chaos
