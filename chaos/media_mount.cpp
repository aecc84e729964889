/*
 * Mounts a tmpfs over a folder and changes its room by remounting it with another size. Mount
 * comes first: the folder's name is kept only once that worked, and Fill, Free and the destructor
 * take an empty name as nothing mounted.
 */
#include "media_mount.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace chaos {

namespace {

// Room enough for every road of a long run.
constexpr unsigned long long kRoomBytes = 8ull << 30;
constexpr int kFillTries = 5;

std::string Options(unsigned long long bytes) {
  return "size=" + std::to_string(bytes) + ",mode=0700,uid=" + std::to_string(::getuid()) +
         ",gid=" + std::to_string(::getgid());
}

}  // namespace

MediaMount::~MediaMount() {
  if (dir_.empty()) return;
  // The copy must come before the unmount, which takes the tmpfs and its files away.
  if (keepCopy_) {
    std::error_code ignored;
    std::filesystem::copy(dir_, dir_ + ".kept", std::filesystem::copy_options::recursive, ignored);
  }
  ::umount2(dir_.c_str(), MNT_DETACH);
}

bool MediaMount::Mount(const std::string& dir, std::string& error) {
  const std::string options = Options(kRoomBytes);
  if (::mount("lm-chaos-media", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error = "cannot mount a file system on " + dir + ": " + std::strerror(errno);
    return false;
  }
  dir_ = dir;
  return true;
}

bool MediaMount::Resize(unsigned long long bytes, std::string& error) {
  const std::string options = Options(bytes);
  if (::mount("lm-chaos-media", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
              options.c_str()) == 0) {
    return true;
  }
  error = "cannot resize " + dir_ + ": " + std::strerror(errno);
  return false;
}

bool MediaMount::Fill(std::string& error) {
  if (dir_.empty()) return false;
  // A writer may add between the look and the resize; then look again.
  for (int i = 0; i < kFillTries; ++i) {
    struct statvfs fs {};
    if (::statvfs(dir_.c_str(), &fs) != 0) {
      error = "cannot read the room of " + dir_ + ": " + std::strerror(errno);
      return false;
    }
    // Blocks in use times the block size: 100 blocks of 4096 bytes are 409600, and the resize
    // below asks for 413696. The extra block also keeps the size of an empty mount from being 0,
    // which tmpfs takes as no limit.
    const unsigned long long used =
        static_cast<unsigned long long>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
    if (Resize(used + fs.f_frsize, error)) return true;
  }
  // After the last try, error holds the reason of the latest failed resize.
  return false;
}

bool MediaMount::Free(std::string& error) { return !dir_.empty() && Resize(kRoomBytes, error); }

}  // namespace chaos
