// ShareMount: a FUSE mount of one folder at another, a network share on the
// machine, of one of three kinds:
// - bindfs: refuses any rename flag with EINVAL, as the NFS client does;
//   links and inode numbers kept;
// - rclone: an rclone mount of the local folder, as mounts of object stores
//   are: rename flags refused (EINVAL), hard links too (EIO), and a file
//   gets a new inode number when it is renamed;
// - sshfs: SFTP to a private OpenSSH server on a loopback port (SshServer):
//   rename flags refused; a second listing through one open folder lists
//   nothing once the folder changed.
// Two more kinds, not in kShareKinds, for the tests of what they add:
// - bindfs that keeps attributes and names a minute (FUSE's own default is
//   a second), as an NFS client may: a change made in the folder behind the
//   mount shows once they expire, while an open file's status stays stale
//   until its bytes are read;
// - rclone whose files written through the mount wait in its cache and go
//   to the folder about five seconds after their close (its writes cache
//   mode).
// Its program runs in the foreground as a child of the test, its files
// (configuration, keys, logs) in a folder of the test. Where the machine
// offers no FUSE, the program or the server, or the mount fails, nothing is
// mounted and Reason says why, for the test's skip. Unmounted when
// destroyed (detached when busy), its program and server ended, so a failed
// test leaves no mount or process behind. One owner; the caller's thread.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/ssh_server.h"

namespace testsupport {

enum class ShareKind { kBindfs, kRclone, kSshfs, kBindfsCached, kRcloneWriteBack };

inline constexpr ShareKind kShareKinds[] = {ShareKind::kBindfs, ShareKind::kRclone,
                                            ShareKind::kSshfs};

// "Bindfs", "Rclone", "Sshfs", "BindfsCached", "RcloneWriteBack": names of
// tests' parameters.
const char* ShareKindName(ShareKind kind);
// How a test's parameter shows.
inline void PrintTo(ShareKind kind, std::ostream* out) { *out << ShareKindName(kind); }

class ShareMount {
 public:
  // Mounts under (a folder) at at (an empty folder); own is the folder of
  // the mount's own files (made when missing).
  ShareMount(ShareKind kind, const std::string& under, const std::string& at,
             const std::string& own);
  ~ShareMount();
  ShareMount(const ShareMount&) = delete;
  ShareMount& operator=(const ShareMount&) = delete;

  bool Mounted() const { return mounted_; }
  // Why nothing is mounted ("" when mounted).
  const std::string& Reason() const { return reason_; }
  // Unmounts now and ends the program and the server; nothing when not
  // mounted.
  void Unmount();

 private:
  // Starts the mount's program on argv and waits for the mount: false,
  // with the reason, when it does not come.
  bool MountWith(const std::vector<std::string>& argv);
  // Whether at is a mount of its own.
  bool IsMountPoint() const;
  // Ends the program (and the server) once the mount is gone.
  void EndProgram();

  std::string at_;
  std::string own_;
  bool mounted_ = false;
  std::string reason_;
  std::unique_ptr<SshServer> server_;
  std::unique_ptr<ChildProcess> program_;
};

}  // namespace testsupport
