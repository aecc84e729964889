// MariaDbServer: a database server of the test's own. Start makes a data
// folder with mariadb-install-db and starts mariadbd on it with
// --no-defaults, a private socket in a short temporary folder, no
// networking, binary logs on and --user the test's user (so that it also
// runs as root); Stop (and the destructor) ends that server by its pid. It
// never touches a server of the system. One owner thread; every wait has a
// real-time limit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

class MariaDbServer {
 public:
  MariaDbServer() = default;
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // False with the reason in error (naming scripts/install-deps when the
  // server's programs are missing) when no server could be started.
  bool Start(std::string& error);
  // Runs SQL statements through the client on the server's socket.
  bool Execute(const std::string& sql, std::string& error);
  // Runs a query through the client: its rows, tab-separated, without
  // column names.
  bool Query(const std::string& sql, std::vector<std::string>& rows, std::string& error);
  void Stop();
  const std::string& Socket() const { return socket_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string socket_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace testsupport
