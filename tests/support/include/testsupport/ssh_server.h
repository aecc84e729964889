// SshServer: a private OpenSSH server (/usr/sbin/sshd -D) of one test on a
// free loopback port, serving SFTP only to the user running the test, who
// logs in with a key made for the test. Its host key, the user's key, its
// configuration and its log (sshd.log) lie in the folder given; the
// system's server and its configuration are never used. Where the machine
// has no sshd or ssh-keygen, or the server does not start, Running is false
// and Reason says why, for the test's skip. Ended with every session
// process it started when destroyed. One owner; the caller's thread.
#pragma once

#include <memory>
#include <string>

#include "testsupport/child_process.h"

namespace testsupport {

class SshServer {
 public:
  // folder: where the server's files go (made when missing).
  explicit SshServer(const std::string& folder);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  bool Running() const { return sshd_ != nullptr; }
  // Why no server runs ("" when it runs).
  const std::string& Reason() const { return reason_; }
  // The loopback port it listens on.
  int Port() const { return port_; }
  // The private key that logs the user in.
  std::string UserKey() const { return folder_ + "/user_key"; }

 private:
  // Starts sshd on a free port: false, with the reason, when it does not
  // come to listen.
  bool Listen(const std::string& sshd);
  // Ends the server and every process it started for a session.
  void Stop();

  std::string folder_;
  std::string reason_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> sshd_;
};

}  // namespace testsupport
