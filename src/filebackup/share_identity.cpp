#include "filebackup/share_identity.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "filebackup/job_log.h"
#include "filebackup/share_moves.h"
#include "foundation/confined_path.h"
#include "foundation/os.h"

namespace I2 {
namespace {

constexpr long kDaySecs = 86400;

// Unique across the machines that reach one share (their hosts' process
// ids may be the same): a random number drawn once per process.
std::string ProbeName(const char* part) {
  static const std::string process = [] {
    std::random_device random;
    char drawn[24];
    std::snprintf(drawn, sizeof drawn, "%08x%08x", random(), random());
    return std::to_string(::getpid()) + "_" + drawn;
  }();
  static std::atomic<unsigned long> next{0};
  return ".collecttot_probe_" + process + "_" + std::to_string(next++) + part + ".part";
}

// "" where the status-change time of the file open as fd moves when its
// modification time is put back a day, else what it does.
std::string TimesFollowModification(int fd) {
  FXOs& os = FXOs::Get();
  struct stat made {};
  struct stat touched {};
  if (os.Fstat(fd, &made) != 0)
    return "the probe cannot be looked at (errno " + std::to_string(errno) + ")";
  const struct timespec times[2] = {{0, UTIME_OMIT}, {made.st_mtim.tv_sec - kDaySecs, 0}};
  if (os.Futimens(fd, times) != 0 || os.Fstat(fd, &touched) != 0)
    return "the probe's times cannot be set (errno " + std::to_string(errno) + ")";
  if (touched.st_ctim.tv_sec == touched.st_mtim.tv_sec &&
      touched.st_ctim.tv_nsec == touched.st_mtim.tv_nsec)
    return "its status-change times follow the modification times";
  return "";
}

// Whether the file system takes a hard link of the probe name below dirFd;
// a refusal is noted on sweep (share_moves.h): an answer that links are not
// supported there (EPERM too, for a file of the job's own), or EIO to a
// second link as to the first (object-store mounts answer every link so).
// Any other failure, a single EIO among them, says nothing.
void ProbeLinks(const SweepFolder& sweep, long long jobId, int dirFd, const std::string& name) {
  FXOs& os = FXOs::Get();
  int code = 0;
  for (int tries = 0; tries < 2; ++tries) {
    const std::string linked = ProbeName(".link");
    if (os.Linkat(dirFd, name.c_str(), dirFd, linked.c_str(), 0) == 0) {
      (void)os.Unlinkat(dirFd, linked.c_str(), 0);
      return;
    }
    code = errno;
    if (code != EIO) break;
  }
  if (FileSystemRefused(code) || code == EPERM || code == EIO) NoteLinksRefused(sweep, jobId, code);
}

// Makes the probe file name below dirFd, open as fd, with a few bytes in
// it (an object-store mount may bring back an empty file removed while its
// upload runs): "" when made, else why not (nothing is left then).
std::string MakeProbeFile(int dirFd, const std::string& name, FXConfinedPath::Fd& fd) {
  FXOs& os = FXOs::Get();
  fd = FXConfinedPath::Fd(os.Openat(dirFd, name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) return "no probe can be made there (errno " + std::to_string(errno) + ")";
  static constexpr char kProbeBytes[] = "probe";
  if (os.Write(fd.Get(), kProbeBytes, sizeof kProbeBytes - 1) ==
      static_cast<ssize_t>(sizeof kProbeBytes - 1))
    return "";
  const int code = errno;
  fd.Reset();
  (void)os.Unlinkat(dirFd, name.c_str(), 0);
  return "no probe can be written there (errno " + std::to_string(code) + ")";
}

// Whether a file made below dirFd, while the probe (numbered probeInode)
// is still there, gets another number than the probe: a file system that
// gives every file one number keeps none.
bool AnotherFileNumberedApart(int dirFd, ino_t probeInode) {
  FXOs& os = FXOs::Get();
  const std::string name = ProbeName(".other");
  FXConfinedPath::Fd fd;
  if (!MakeProbeFile(dirFd, name, fd).empty()) return false;
  struct stat made {};
  const bool apart = os.Fstat(fd.Get(), &made) == 0 && made.st_ino != probeInode;
  fd.Reset();
  (void)os.Unlinkat(dirFd, name.c_str(), 0);
  return apart;
}

// What the probe of the header found: why the sweep folder's times or
// numbers prove nothing ("" where they do), and where they do not, whether
// inode numbers are kept all the same (a renamed file keeps its number, and
// another file has another one: a FUSE mount passing its backing file
// system's numbers on). Whether it takes hard links is noted on the way.
struct ProbeAnswer {
  std::string why;
  bool numbersKept = false;
};

ProbeAnswer Probe(const SweepFolder& sweep, long long jobId) {
  FXOs& os = FXOs::Get();
  const int dirFd = sweep.Descriptor();
  struct statfs fs {};
  if (os.Fstatfs(dirFd, &fs) != 0)
    return {"its file system cannot be asked (errno " + std::to_string(errno) + ")"};
  const std::string name = ProbeName("");
  FXConfinedPath::Fd fd;
  if (std::string why = MakeProbeFile(dirFd, name, fd); !why.empty()) return {why};
  struct stat made {};
  if (os.Fstat(fd.Get(), &made) != 0) made.st_ino = 0;
  ProbeLinks(sweep, jobId, dirFd, name);
  ProbeAnswer answer;
  answer.why = fs.f_type == FUSE_SUPER_MAGIC ? "a FUSE mount caches or makes up file attributes"
                                             : TimesFollowModification(fd.Get());
  fd.Reset();
  std::string at = name;
  const std::string renamed = ProbeName(".renamed");
  if (os.Renameat(dirFd, name.c_str(), dirFd, renamed.c_str()) == 0) {
    at = renamed;
    struct stat moved {};
    const bool renumbered = made.st_ino == 0 ||
                            os.Fstatat(dirFd, renamed.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
                            moved.st_ino != made.st_ino;
    if (answer.why.empty() && renumbered) answer.why = "a renamed file gets another inode number";
    answer.numbersKept =
        !answer.why.empty() && !renumbered && AnotherFileNumberedApart(dirFd, made.st_ino);
  } else if (answer.why.empty()) {
    answer.why = "the probe cannot be renamed (errno " + std::to_string(errno) + ")";
  }
  (void)os.Unlinkat(dirFd, at.c_str(), 0);
  return answer;
}

}  // namespace

bool IdentityMadeUp(const SweepFolder& sweep, long long jobId) {
  if (const std::optional<bool> known = sweep.IdentityMadeUp()) return *known;
  const ProbeAnswer answer = Probe(sweep, jobId);
  if (sweep.NoteIdentityMadeUp(!answer.why.empty(), answer.numbersKept) && !answer.why.empty())
    FB_LOG(1, jobId,
           "The file system of [%s] makes up status-change times or inode numbers (%s): files "
           "there are proven by their bytes%s",
           sweep.Path().c_str(), answer.why.c_str(),
           answer.numbersKept ? " (its inode numbers hold)" : "");
  return !answer.why.empty();
}

bool NumbersKept(const SweepFolder& sweep, long long jobId) {
  return !IdentityMadeUp(sweep, jobId) || sweep.NumbersKept();
}

}  // namespace I2
