/*
 * Mounts a folder at another path through bindfs, rclone or sshfs, so tests can run on a file
 * system that behaves like a network share. The constructor picks the command, MountWith starts it
 * and waits for the mount to appear, and a probe then checks that rename flags are refused. When a
 * tool or the mount fails, reason_ says why and nothing stays mounted. Teardown runs in the order
 * mount, program, SSH server, because each depends on the next.
 */
#include "testsupport/share_mount.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testsupport/file_text.h"
#include "testsupport/tool_run.h"

namespace testsupport {
namespace {

constexpr std::chrono::seconds kMountLimit{30};
constexpr std::chrono::seconds kEndLimit{10};

}  // namespace

// Without a default case, compilers can warn about a kind that has no name here; a value outside
// the enumerators gives "Unknown".
const char* ShareKindName(ShareKind kind) {
  switch (kind) {
    case ShareKind::kBindfs:
      return "Bindfs";
    case ShareKind::kRclone:
      return "Rclone";
    case ShareKind::kSshfs:
      return "Sshfs";
    case ShareKind::kBindfsCached:
      return "BindfsCached";
    case ShareKind::kRcloneWriteBack:
      return "RcloneWriteBack";
  }
  return "Unknown";
}

// The folder own is created here and holds error output, caches and keys; at is not created, so it
// has to exist already.
ShareMount::ShareMount(ShareKind kind, const std::string& under, const std::string& at,
                       const std::string& own)
    : at_(at), own_(own) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = std::string("FUSE is not offered here (/dev/fuse: ") + std::strerror(errno) + ")";
    return;
  }
  const bool bindfs = kind == ShareKind::kBindfs || kind == ShareKind::kBindfsCached;
  const bool rclone = kind == ShareKind::kRclone || kind == ShareKind::kRcloneWriteBack;
  const std::string name = bindfs ? "bindfs" : rclone ? "rclone" : "sshfs";
  const std::string program = FindOnPath(name);
  if (program.empty()) {
    reason_ = name + " is not installed (scripts/install-deps installs it)";
    return;
  }
  std::filesystem::create_directories(own_);
  std::vector<std::string> argv;
  switch (kind) {
    case ShareKind::kBindfs:
      // -f keeps bindfs in the foreground, so the child started is the process serving the mount
      // and its exit can be waited for.
      argv = {program, "-f", under, at};
      break;
    case ShareKind::kBindfsCached:
      // The kernel may trust names and attributes for 60 seconds, so a change made directly in
      // under can show up late through at.
      argv = {program, "-f", "-o", "attr_timeout=60,entry_timeout=60", under, at};
      break;
    case ShareKind::kRclone:
    case ShareKind::kRcloneWriteBack:
      // A configuration of the test's own (a local folder needs no remote
      // in it); files opened to read and write, which SQLite needs (and in
      // writes mode every file written), are buffered in the test's folder.
      std::ofstream(own_ + "/rclone.conf");
      argv = {program, "mount", under, at, "--config", own_ + "/rclone.conf", "--cache-dir",
              own_ + "/rclone-cache", "--vfs-cache-mode",
              kind == ShareKind::kRclone ? "minimal" : "writes"};
      break;
    case ShareKind::kSshfs:
      // sshfs needs a server to talk to, so one is started first and kept in server_ for as long
      // as the mount lives.
      server_ = std::make_unique<SshServer>(own_ + "/sshd");
      if (!server_->Running()) {
        reason_ = server_->Reason();
        server_.reset();
        return;
      }
      // -F /dev/null shuts out the user's own SSH settings, no known-hosts file is kept, and
      // BatchMode makes ssh fail instead of prompting, which would stall the test.
      argv = {program, "-f", "-F", "/dev/null", "-p", std::to_string(server_->Port()), "-o",
              "IdentityFile=" + server_->UserKey() +
                  ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,"
                  "LogLevel=ERROR",
              "127.0.0.1:" + under, at};
      break;
  }
  if (!MountWith(argv)) {
    EndProgram();
    return;
  }
  // The mount stands for a share only while it refuses a rename flag.
  const std::string probe = at + "/.rename-flag-probe";
  std::ofstream(probe) << "probe";
  // Only EINVAL counts as a refusal, being the error for a flag the file system does not support.
  // errno is read before the unlinks, which could change it.
  const bool refused = ::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, (probe + ".to").c_str(),
                                   RENAME_NOREPLACE) != 0 &&
                       errno == EINVAL;
  ::unlink(probe.c_str());
  ::unlink((probe + ".to").c_str());
  if (!refused) {
    Unmount();
    reason_ = "the " + name + " mount accepts rename flags here";
  }
}

ShareMount::~ShareMount() { Unmount(); }

bool ShareMount::MountWith(const std::vector<std::string>& argv) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  const std::string errors = own_ + "/" + name + ".err";
  program_ = std::make_unique<ChildProcess>();
  std::string error;
  if (!program_->Start(argv, errors, error)) {
    reason_ = name + " could not be started: " + error;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kMountLimit;
  // Waiting up to 20 ms for an exit paces the polling and also catches a program that gives up,
  // whose first line of error output then becomes the reason.
  while (!IsMountPoint()) {
    int status = 0;
    if (program_->WaitForExit(status, std::chrono::milliseconds(20))) {
      reason_ = name + " could not mount (exit " + std::to_string(status) + "): " +
                FirstLine(errors);
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      reason_ = name + " did not mount within " + std::to_string(kMountLimit.count()) + " s";
      return false;
    }
  }
  mounted_ = true;
  return true;
}

// A FUSE mount has a device number of its own, so at differs from its parent folder only once
// mounted. A failing stat counts as not mounted yet.
bool ShareMount::IsMountPoint() const {
  struct stat here {};
  struct stat above {};
  return ::stat(at_.c_str(), &here) == 0 && ::stat((at_ + "/..").c_str(), &above) == 0 &&
         here.st_dev != above.st_dev;
}

void ShareMount::Unmount() {
  if (mounted_) {
    // Cleared first so that a second call, such as the destructor's after a failed probe, does not
    // unmount again.
    mounted_ = false;
    // A process still in the mount (a host not yet stopped) makes it busy:
    // it is then detached, gone from the folder at once.
    if (::umount2(at_.c_str(), 0) != 0 && ::umount2(at_.c_str(), MNT_DETACH) != 0) {
      // umount2 needs privileges an ordinary user lacks; fusermount is the helper that lets such a
      // user unmount, and -z detaches a busy mount.
      const std::string fusermount = FindOnPath("fusermount");
      if (!fusermount.empty()) (void)RunTool({fusermount, "-u", "-z", at_}, "/dev/null");
    }
  }
  EndProgram();
}

void ShareMount::EndProgram() {
  if (program_ != nullptr) {
    // The program ends once its mount is gone; a detached mount still busy
    // keeps it, and it is then killed.
    int status = 0;
    (void)program_->WaitForExit(status, kEndLimit);
    program_.reset();
  }
  // Comes after the program has gone, since sshfs uses this connection until it ends.
  server_.reset();
}

}  // namespace testsupport
