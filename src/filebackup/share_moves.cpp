/*
 * Moves a name between two folder descriptors by trying several roads in turn, with errno as the
 * signal between them. RenameNoReplace goes first; a code that FileSystemRefused accepts sends
 * MoveWithoutReplacing on to LinkThenUnlink, and EOPNOTSUPP from there to RenameIntoFreeName.
 * Refusals are noted on the SweepFolder, so later moves in it skip the refused call. Each helper
 * must therefore leave errno exact when it returns -1.
 */
#include "filebackup/share_moves.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "filebackup/job_log.h"
#include "filebackup/share_identity.h"
#include "foundation/os.h"

namespace I2 {
namespace {

// renameat2 with RENAME_NOREPLACE; where the file system refused a flag
// before, no call and EOPNOTSUPP.
int RenameNoReplace(const SweepFolder& sweep, long long jobId, int fromFd, const std::string& from,
                    int toFd, const std::string& to) {
  // EOPNOTSUPP passes FileSystemRefused, so callers take the next road just as if the call had
  // been made and refused.
  if (sweep.RenameFlagsRefused()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (FXOs::Get().Renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  // Kept because logging may overwrite errno, which the caller reads to choose its next road.
  const int code = errno;
  if (FileSystemRefused(code) && sweep.NoteRenameFlagsRefused())
    FB_LOG(1, jobId,
           "The file system of [%s] refuses rename flags (errno %d): files are moved there by a "
           "link and an unlink, or into a folder the job has just made",
           sweep.Path().c_str(), code);
  errno = code;
  return -1;
}

// linkat then unlinkat of from; where the file system refuses links (its
// probe found it, or a link said so), no call and EOPNOTSUPP.
int LinkThenUnlink(const SweepFolder& sweep, long long jobId, int fromFd, const std::string& from,
                   int toFd, const std::string& to) {
  // The answer of IdentityMadeUp is dropped: it is asked so that the path's probe, which can note
  // refused links, has run before LinksRefused is read.
  FXOs& os = FXOs::Get();
  (void)IdentityMadeUp(sweep, jobId);
  if (sweep.LinksRefused()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (os.Linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) == 0)
    return os.Unlinkat(fromFd, from.c_str(), 0);
  const int code = errno;
  if (FileSystemRefused(code)) {
    NoteLinksRefused(sweep, jobId, code);
    // EINVAL and ENOSYS become EOPNOTSUPP here, the one code on which MoveWithoutReplacing goes on
    // from a link to a plain rename.
    errno = EOPNOTSUPP;
    return -1;
  }
  errno = code;
  return -1;
}

// Whether from (below fromFd) and to (below toFd) name one file.
bool SameEntry(int fromFd, const std::string& from, int toFd, const std::string& to) {
  struct stat a {};
  struct stat b {};
  // A look that fails counts as not the same file, so the caller unlinks nothing.
  return FXOs::Get().Fstatat(fromFd, from.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
         FXOs::Get().Fstatat(toFd, to.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A plain renameat once to is seen free (see the header).
int RenameIntoFreeName(int fromFd, const std::string& from, int toFd, const std::string& to) {
  FXOs& os = FXOs::Get();
  struct stat status {};
  if (os.Fstatat(toFd, to.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  // Only ENOENT shows the name free; after EACCES or EIO, say, nothing is known and no rename is
  // tried.
  if (errno != ENOENT) return -1;
  return os.Renameat(fromFd, from.c_str(), toFd, to.c_str());
}

}  // namespace

bool FileSystemRefused(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

void NoteLinksRefused(const SweepFolder& sweep, long long jobId, int code) {
  if (sweep.NoteLinksRefused())
    FB_LOG(1, jobId,
           "The file system of [%s] refuses hard links (errno %d): files are moved there by a "
           "rename once their new name is seen free",
           sweep.Path().c_str(), code);
}

int MoveWithoutReplacing(const SweepFolder& sweep, long long jobId, int fromFd,
                         const std::string& from, int toFd, const std::string& to) {
  int rc = RenameNoReplace(sweep, jobId, fromFd, from, toFd, to);
  if (rc != 0 && FileSystemRefused(errno)) {
    struct stat status {};
    if (FXOs::Get().Fstatat(fromFd, from.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    rc = S_ISDIR(status.st_mode) ? -1 : LinkThenUnlink(sweep, jobId, fromFd, from, toFd, to);
    if (rc != 0 && (S_ISDIR(status.st_mode) || errno == EOPNOTSUPP))
      rc = RenameIntoFreeName(fromFd, from, toFd, to);
  }
  // After a link whose unlink did not happen, both names share one inode: the next try gets
  // EEXIST, finds them equal here and finishes by unlinking from.
  if (rc != 0 && errno == EEXIST && SameEntry(fromFd, from, toFd, to))
    return FXOs::Get().Unlinkat(fromFd, from.c_str(), 0);
  return rc;
}

int MoveIntoFreshFolder(const SweepFolder& sweep, long long jobId, int fromFd,
                        const std::string& from, int toFd, const std::string& to) {
  if (RenameNoReplace(sweep, jobId, fromFd, from, toFd, to) == 0) return 0;
  if (!FileSystemRefused(errno)) return -1;
  return FXOs::Get().Renameat(fromFd, from.c_str(), toFd, to.c_str());
}

}  // namespace I2
