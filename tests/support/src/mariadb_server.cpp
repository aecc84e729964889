/*
 * Runs a private MariaDB server in a temporary folder, reached over a Unix socket only, and sends
 * it SQL through the command-line client. Start creates the data folder, launches the server and
 * pings it until it answers. Execute and Query each run one client process on the socket path that
 * Start chose, so they need a successful Start first. Stop ends the server and then drops the
 * folder.
 */
#include "testsupport/mariadb_server.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

constexpr const char kInstallHint[] =
    " (the database server's programs come with scripts/install-deps)";

// A user id without a passwd entry, as can happen in a container, falls back to "root".
std::string UserName() {
  const struct passwd* user = ::getpwuid(::geteuid());
  return user != nullptr ? user->pw_name : "root";
}

// A file that cannot be opened gives empty text, so error messages can append it without a check.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program to its end within limit: its exit status, -1 when it did
// not start or end.
int RunToEnd(const std::vector<std::string>& argv, const std::string& errPath,
             std::chrono::seconds limit, std::string& error,
             std::vector<std::string>* lines = nullptr) {
  ChildProcess child;
  if (!child.Start(argv, errPath, error)) return -1;
  std::string line;
  // The wait's result is unused: the marker is a control byte these programs are not expected to
  // print, and the exit status below decides. Both waits get the full limit, so a call can take
  // about twice as long.
  child.WaitForLine("\x01", line, limit);
  int status = -1;
  if (!child.WaitForExit(status, limit)) {
    error = argv[0] + " did not end";
    return -1;
  }
  // Lines are handed over whatever the exit status; after -1 the caller's vector is untouched.
  if (lines != nullptr) *lines = child.Lines();
  return status;
}

}  // namespace

MariaDbServer::~MariaDbServer() { Stop(); }

bool MariaDbServer::Start(std::string& error) {
  // A repeated Start first ends the earlier server and drops its folder, so the new one begins
  // with empty data.
  Stop();
  for (const char* program : {"/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db",
                              "/usr/bin/mariadb", "/usr/bin/mariadb-admin"}) {
    if (::access(program, X_OK) != 0) {
      error = std::string("no ") + program + kInstallHint;
      return false;
    }
  }
  dir_ = std::make_unique<TempDir>("lmdb");
  const std::string data = dir_->Join("data");
  // Linux limits a Unix socket path to about 108 bytes, so the folder prefix and this name have to
  // stay short.
  socket_ = dir_->Join("s.sock");
  const std::string user = "--user=" + UserName();
  // Temporary tables go to a folder of the server's own, never the system's
  // shared one, where servers of tests run side by side would meet.
  const std::string tmp = "--tmpdir=" + dir_->Join("tmp");
  std::error_code made;
  std::filesystem::create_directories(dir_->Join("tmp"), made);
  std::string why;
  // With socket authentication the server checks the operating system user of the connection,
  // which is why the clients below pass no password.
  if (RunToEnd({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data, user,
                "--auth-root-authentication-method=socket", "--skip-test-db", tmp},
               dir_->Join("install.err"), std::chrono::seconds(180), why) != 0) {
    error = "mariadb-install-db failed: " + why + FileText(dir_->Join("install.err")) + kInstallHint;
    return false;
  }
  server_ = std::make_unique<ChildProcess>();
  if (!server_->Start({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + data,
                       "--socket=" + socket_, "--skip-networking", "--log-bin=" + data + "/binlog",
                       "--server-id=1", user, tmp, "--pid-file=" + dir_->Join("server.pid"),
                       "--innodb-buffer-pool-size=16M"},
                      dir_->Join("server.err"), why)) {
    error = "mariadbd did not start: " + why + kInstallHint;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The 200 ms wait for an exit is also the pause between pings, and it ends the loop early when
  // the server dies. The deadline is checked only between rounds, so a slow ping can overrun it.
  while (std::chrono::steady_clock::now() < deadline) {
    std::string ignored;
    if (RunToEnd({"/usr/bin/mariadb-admin", "--no-defaults", "--socket=" + socket_, "ping"},
                 dir_->Join("ping.err"), std::chrono::seconds(30), ignored) == 0)
      return true;
    int status = 0;
    if (server_->WaitForExit(status, std::chrono::milliseconds(200))) {
      error = "mariadbd ended: " + FileText(dir_->Join("server.err")) + kInstallHint;
      return false;
    }
  }
  error = "mariadbd did not answer within 120 s: " + FileText(dir_->Join("server.err")) +
          kInstallHint;
  return false;
}

bool MariaDbServer::Execute(const std::string& sql, std::string& error) {
  std::string why;
  if (RunToEnd({"/usr/bin/mariadb", "--no-defaults", "--socket=" + socket_, "-e", sql},
               dir_->Join("client.err"), std::chrono::seconds(60), why) == 0)
    return true;
  error = "[" + sql + "] failed: " + why + FileText(dir_->Join("client.err"));
  return false;
}

bool MariaDbServer::Query(const std::string& sql, std::vector<std::string>& rows,
                          std::string& error) {
  std::string why;
  // -N leaves out the column names and -B prints one row per line with tabs between columns, so an
  // element of rows is one result row.
  if (RunToEnd({"/usr/bin/mariadb", "--no-defaults", "--socket=" + socket_, "-N", "-B", "-e", sql},
               dir_->Join("client.err"), std::chrono::seconds(60), why, &rows) == 0)
    return true;
  error = "[" + sql + "] failed: " + why + FileText(dir_->Join("client.err"));
  return false;
}

void MariaDbServer::Stop() {
  // SIGTERM asks for an orderly shutdown. The folder goes last because the server still writes its
  // data there while it ends. Without a started server both pointers are null and nothing happens.
  if (server_ != nullptr && server_->Pid() > 0) {
    ::kill(server_->Pid(), SIGTERM);
    int status = 0;
    server_->WaitForExit(status, std::chrono::seconds(60));
  }
  server_.reset();
  dir_.reset();
}

}  // namespace testsupport
