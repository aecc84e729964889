/*
 * Runs a private sshd on a loopback port for tests, serving only SFTP to the current user by key.
 * The constructor checks the tools, makes a host key and a user key in the given folder and then
 * calls Listen, which writes the configuration, starts the server and waits until its log says it
 * listens. Failures are not thrown or reported to gtest: they leave a text in reason_ and sshd_
 * null. Stop ends the sessions before the server and also runs from the destructor.
 */
#include "testsupport/ssh_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testsupport/file_text.h"
#include "testsupport/tool_run.h"

namespace testsupport {
namespace {

constexpr char kSshd[] = "/usr/sbin/sshd";
// sshd running as root takes each session's unprivileged part into this
// folder, which the system's service makes at its start.
constexpr char kPrivilegeSeparationFolder[] = "/run/sshd";
constexpr std::chrono::seconds kStartLimit{30};

// A loopback port nobody listens on now (0 when none is given).
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays 0, so bind lets the kernel pick a free one and getsockname reads back which it
  // was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  // The socket is closed by now so that sshd can bind the port; until it does, another process may
  // take it.
  return port;
}

// The processes whose parent is pid, and theirs.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> parentOf;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // pid (command) state ppid: the command may hold blanks and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) parentOf.emplace_back(std::stoi(name), parent);
  }
  // The list grows while it is walked, hence the index: push_back would invalidate iterators. With
  // 11 a child of 10 and 12 a child of 11, it goes from {10} to {10, 11} to {10, 11, 12}, and the
  // erase then drops 10 itself.
  std::vector<pid_t> found{pid};
  for (size_t i = 0; i < found.size(); ++i)
    for (const auto& [child, parent] : parentOf)
      if (parent == found[i]) found.push_back(child);
  found.erase(found.begin());
  return found;
}

}  // namespace

SshServer::SshServer(const std::string& folder) : folder_(folder) {
  const std::string keygen = FindOnPath("ssh-keygen");
  if (::access(kSshd, X_OK) != 0) {
    reason_ = std::string("the OpenSSH server is not installed (") + kSshd +
              "; scripts/install-deps installs it)";
    return;
  }
  if (keygen.empty()) {
    reason_ = "ssh-keygen is not installed (scripts/install-deps installs it)";
    return;
  }
  // Needed only as root; a folder that exists already is fine.
  if (::geteuid() == 0 && ::mkdir(kPrivilegeSeparationFolder, 0755) != 0 && errno != EEXIST) {
    reason_ = std::string("sshd cannot have its folder ") + kPrivilegeSeparationFolder + ": " +
              std::strerror(errno);
    return;
  }
  std::filesystem::create_directories(folder_);
  for (const char* key : {"host_key", "user_key"}) {
    const std::string path = folder_ + "/" + key;
    const int status = RunTool({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "lmtest", "-f", path},
                               folder_ + "/ssh-keygen.err");
    if (status != 0) {
      reason_ = "ssh-keygen could not make " + path + ": " + FirstLine(folder_ + "/ssh-keygen.err");
      return;
    }
  }
  // A port taken between its choice and the server's start is chosen again.
  for (int attempt = 0; attempt < 3; ++attempt)
    if (Listen(kSshd)) return;
}

SshServer::~SshServer() { Stop(); }

// Makes one attempt on a newly chosen port. Only success moves the child into sshd_ and clears the
// reason an earlier attempt left; on failure the local child is destroyed on return, so the next
// attempt starts afresh.
bool SshServer::Listen(const std::string& sshd) {
  port_ = FreeLoopbackPort();
  if (port_ == 0) {
    reason_ = std::string("no free loopback port: ") + std::strerror(errno);
    return false;
  }
  // Null when the user id has no passwd entry; AllowUsers then falls back to root.
  const struct passwd* user = ::getpwuid(::geteuid());
  // StrictModes no: the test's folder lies in the world-writable TMPDIR.
  WriteFileInPlace(folder_ + "/sshd_config",
                   "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n" +
                       "HostKey " + folder_ + "/host_key\n" +
                       "AuthorizedKeysFile " + folder_ + "/user_key.pub\n" +
                       "AllowUsers " + (user != nullptr ? user->pw_name : "root") + "\n" +
                       "PidFile none\n"
                       "UsePAM no\n"
                       "StrictModes no\n"
                       "PasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\n"
                       "PermitRootLogin prohibit-password\n"
                       "Subsystem sftp internal-sftp\n"
                       "ForceCommand internal-sftp\n"
                       "LogLevel INFO\n");
  const std::string log = folder_ + "/sshd.log";
  auto child = std::make_unique<ChildProcess>();
  std::string error;
  // -D keeps sshd in the foreground, so the child's pid stays the server's own, which Stop relies
  // on; -e sends its log to stderr, and so into the file polled below.
  if (!child->Start({sshd, "-D", "-e", "-f", folder_ + "/sshd_config"}, log, error)) {
    reason_ = "sshd could not be started: " + error;
    return false;
  }
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_);
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    if (ReadFile(log).find(listening) != std::string::npos) {
      sshd_ = std::move(child);
      reason_.clear();
      return true;
    }
    int status = 0;
    // The wait of up to 20 ms is also the pause between two looks at the log. An early exit, as
    // when the port was taken, ends the attempt without using up the 30 s.
    if (child->WaitForExit(status, std::chrono::milliseconds(20))) {
      reason_ = "sshd did not start (exit " + std::to_string(status) + "): " + FirstLine(log);
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      reason_ = "sshd did not listen within " + std::to_string(kStartLimit.count()) + " s";
      return false;
    }
  }
}

// Sessions are looked up while the server lives, since the children of an ended process get
// another parent and could no longer be found through its pid.
void SshServer::Stop() {
  // Null when no attempt succeeded or Stop ran before, so a second call does nothing.
  if (sshd_ == nullptr) return;
  // Sessions end with their client; one still open goes by its id first.
  for (const pid_t session : Descendants(sshd_->Pid())) ::kill(session, SIGTERM);
  ::kill(sshd_->Pid(), SIGTERM);
  int status = 0;
  if (!sshd_->WaitForExit(status, std::chrono::seconds(10)))
    for (const pid_t left : Descendants(sshd_->Pid())) ::kill(left, SIGKILL);
  sshd_.reset();  // kills and reaps a server still running
}

}  // namespace testsupport
