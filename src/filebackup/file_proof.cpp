/*
 * Decides whether an open file is the one a backup recorded, going from cheap evidence to costly.
 * ProveRecordedFile compares the status first and reads the bytes through ReadCrc32 only when the
 * inode number and times do not settle it or the ask wants the bytes. ProveRecordedFileAt opens a
 * name and hands its descriptor to that same check, while ReadItemAt builds a fresh record from a
 * file as it stands. A mismatch is reported in the result, and an error means that the look itself
 * failed.
 */
#include "filebackup/file_proof.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "filebackup/share_identity.h"
#include "foundation/confined_path.h"
#include "foundation/crc.h"
#include "foundation/os.h"

namespace I2 {
namespace {

constexpr int kQuit = static_cast<int>(0x80004004u);

// The CRC-32 of every byte of fd, read from its start, and whether its
// status stayed as before throughout (where the file system makes times
// up, its size and modification time: a write during the read moves them);
// a quit asked for ends the read.
CZuError ReadCrc32(int fd, const struct stat& before, const ProofAsk& ask, uint32_t& crc32,
                   bool& steady) {
  const Utils::QuitFlagChecker_t* quit = ask.quit;
  FXOs& os = FXOs::Get();
  if (os.Lseek(fd, 0, SEEK_SET) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rewind a file to read it");
  CZuCRC32 crc;
  char buffer[65536];
  for (;;) {
    if (quit != nullptr && quit->ShouldQuit())
      return FXErrorUtil::ErrorHResult(FX_HERE, kQuit, "Quit flag passed in while proving a file");
    const ssize_t got = os.Read(fd, buffer, sizeof buffer);
    // An interrupted read took no bytes, so it is repeated, passing the quit check again first.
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
  steady = ask.madeUp ? after.st_size == before.st_size &&
                           after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                           after.st_mtim.tv_nsec == before.st_mtim.tv_nsec
                     : now == IdentityOfStatus(before);
  crc32 = crc.GetCRC32();
  return CZuError::Success();
}

}  // namespace

ProofAsk AskIn(const SweepFolder& sweep, long long jobId, ProofMoment moment, bool readBytes) {
  ProofAsk ask;
  ask.moment = moment;
  ask.readBytes = readBytes;
  ask.madeUp = IdentityMadeUp(sweep, jobId);
  // The ask borrows the checker by address, so the checker must stay alive for as long as the ask
  // is used.
  ask.quit = &sweep.Quit();
  return ask;
}

CZuError ProveRecordedFile(int fd, const struct stat& status, const BackedUpItem& item,
                           const ProofAsk& ask, ProofResult& result) {
  result = ProofResult{};
  const BackedUpFileIdentity now = IdentityOfStatus(status);
  const BackedUpFileIdentity& recorded = item.identity;
  // The first difference found is the one named, and an empty text lets the proof go on. These
  // tests apply whatever the ask says: a recorded size of 100 against 120 now ends here without a
  // read.
  result.differs = !S_ISREG(status.st_mode)       ? "it is not a regular file"
                   : now.device != recorded.device ? "its device differs"
                   : now.size != recorded.size     ? "its size differs"
                   : now.mtimeSec != recorded.mtimeSec || now.mtimeNsec != recorded.mtimeNsec
                       ? "its modification time differs"
                       : "";
  if (!result.differs.empty()) return CZuError::Success();
  // A rename can set the status-change time, so after the job's own move a differing one says
  // nothing about the file.
  const bool timesHold = ask.moment == ProofMoment::kMoved ||
                         (now.ctimeSec == recorded.ctimeSec && now.ctimeNsec == recorded.ctimeNsec);
  const bool numbered = !ask.madeUp && now.inode == recorded.inode && timesHold;
  if (numbered && !ask.readBytes) {
    result.proven = true;
    return CZuError::Success();
  }
  // With no bytes to compare, the inode number and times decide alone, even when readBytes was
  // asked for. The last reason is reached only when the numbers are real and the inode matches,
  // which leaves the status-change time as what failed.
  if (!item.crc32) {
    result.proven = numbered;
    result.differs = numbered                      ? ""
                     : ask.madeUp                  ? "no CRC-32 of its bytes was recorded"
                     : now.inode != recorded.inode ? "its inode number differs"
                                                   : "its status-change time differs";
    return CZuError::Success();
  }
  // Reached only with a recorded CRC-32 and the bytes still to be compared, so proven is
  // provisional here: a caller that sets bytesLater has to run a proof that reads them afterwards.
  if (ask.bytesLater) {
    result.proven = true;
    return CZuError::Success();
  }
  uint32_t crc32 = 0;
  bool steady = false;
  CZuError err = ReadCrc32(fd, status, ask, crc32, steady);
  if (err.IsError()) return err.Push(FX_HERE, "Cannot prove [%s]", item.path.c_str());
  // A matching CRC-32 is not enough if the status moved during the read, since the sum may then
  // mix old and new bytes.
  result.proven = steady && crc32 == *item.crc32;
  result.differs = result.proven ? ""
                   : !steady     ? kWrittenWhileRead
                                 : kBytesDiffer;
  return CZuError::Success();
}

CZuError ReadItemAt(const SweepFolder& sweep, const std::string& relative, BackedUpItem& item) {
  item.path = sweep.PathOf(relative);
  // Clears a sum left in the caller's item, so that an unsteady read cannot pair the new identity
  // with an old CRC-32.
  item.crc32.reset();
  FXConfinedPath::Fd fd;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block; with it the open returns
  // and the regular-file test below refuses it.
  CZuError err = FXConfinedPath::OpenBelow(sweep.Descriptor(), sweep.Path(), relative,
                                           O_RDONLY | O_NONBLOCK, 0, fd);
  if (err.IsError()) return err.Push(FX_HERE);
  struct stat status {};
  if (FXOs::Get().Fstat(fd.Get(), &status) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", item.path.c_str());
  if (!S_ISREG(status.st_mode))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not a regular file", item.path.c_str());
  item.identity = IdentityOfStatus(status);
  ProofAsk ask;
  // Set whatever the file system is, so that steadiness is judged by size and modification time: a
  // change of mode during the read moves only the status-change time and does not cost the CRC-32.
  ask.madeUp = true;
  ask.quit = &sweep.Quit();
  uint32_t crc32 = 0;
  bool steady = false;
  err = ReadCrc32(fd.Get(), status, ask, crc32, steady);
  if (err.IsError()) return err.Push(FX_HERE, "Cannot read [%s]", item.path.c_str());
  if (steady) item.crc32 = crc32;
  return CZuError::Success();
}

CZuError ProveRecordedFileAt(int dirFd, const std::string& name, const BackedUpItem& item,
                             const ProofAsk& ask, ProofResult& result, bool* gone) {
  result = ProofResult{};
  if (gone != nullptr) *gone = false;
  FXConfinedPath::Fd fd(
      FXOs::Get().Openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.Get() < 0) {
    if (errno == ELOOP) {
      result.differs = "it is a link";
      return CZuError::Success();
    }
    // The result then stays unproven with an empty reason, so a caller that passes gone must look
    // at it before the reason. Without gone, a missing name is an error like other failed opens.
    if (errno == ENOENT && gone != nullptr) {
      *gone = true;
      return CZuError::Success();
    }
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", item.path.c_str());
  }
  struct stat status {};
  if (FXOs::Get().Fstat(fd.Get(), &status) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", item.path.c_str());
  // Status and bytes come from one descriptor, so a file renamed over the name after the open
  // cannot mix into the proof.
  return ProveRecordedFile(fd.Get(), status, item, ask, result);
}

}  // namespace I2
