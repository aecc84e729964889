#include "filebackup/file_proof.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/confined_path.h"
#include "foundation/crc.h"
#include "foundation/os.h"

namespace I2 {
namespace {

// The CRC-32 of every byte of fd, read from its start, and whether its
// status stayed as before throughout.
CZuError ReadCrc32(int fd, const struct stat& before, uint32_t& crc32, bool& steady) {
  FXOs& os = FXOs::Get();
  if (os.Lseek(fd, 0, SEEK_SET) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rewind a file to read it");
  CZuCRC32 crc;
  char buffer[65536];
  for (;;) {
    const ssize_t got = os.Read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read a file to prove it");
    if (got == 0) break;
    crc.UpdateCRC32(buffer, static_cast<size_t>(got));
  }
  struct stat after {};
  if (os.Fstat(fd, &after) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat a file read to prove it");
  // Not the inode number: a share that renumbers files may give one open
  // file another from one fstat to the next.
  BackedUpFileIdentity now = IdentityOfStatus(after);
  now.inode = before.st_ino;
  steady = now == IdentityOfStatus(before);
  crc32 = crc.GetCRC32();
  return CZuError::Success();
}

}  // namespace

CZuError ProveRecordedFile(int fd, const struct stat& status, const BackedUpItem& item,
                           ProofMoment moment, bool readBytes, bool& proven) {
  proven = false;
  const BackedUpFileIdentity now = IdentityOfStatus(status);
  const BackedUpFileIdentity& recorded = item.identity;
  if (!S_ISREG(status.st_mode) || now.device != recorded.device || now.size != recorded.size ||
      now.mtimeSec != recorded.mtimeSec || now.mtimeNsec != recorded.mtimeNsec)
    return CZuError::Success();
  const bool timesHold = moment == ProofMoment::kMoved || (now.ctimeSec == recorded.ctimeSec &&
                                                           now.ctimeNsec == recorded.ctimeNsec);
  const bool numbered = now.inode == recorded.inode && timesHold;
  if (!item.crc32 || (numbered && !readBytes)) {
    proven = numbered;
    return CZuError::Success();
  }
  uint32_t crc32 = 0;
  bool steady = false;
  CZuError err = ReadCrc32(fd, status, crc32, steady);
  if (err.IsError()) return err.Push(FX_HERE, "Cannot prove [%s]", item.path.c_str());
  proven = steady && crc32 == *item.crc32;
  return CZuError::Success();
}

CZuError ProveRecordedFileAt(int dirFd, const std::string& name, const BackedUpItem& item,
                             ProofMoment moment, bool readBytes, bool& proven, bool* gone) {
  proven = false;
  if (gone != nullptr) *gone = false;
  FXConfinedPath::Fd fd(
      FXOs::Get().Openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.Get() < 0) {
    if (errno == ELOOP) return CZuError::Success();
    if (errno == ENOENT && gone != nullptr) {
      *gone = true;
      return CZuError::Success();
    }
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", item.path.c_str());
  }
  struct stat status {};
  if (FXOs::Get().Fstat(fd.Get(), &status) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", item.path.c_str());
  return ProveRecordedFile(fd.Get(), status, item, moment, readBytes, proven);
}

}  // namespace I2
