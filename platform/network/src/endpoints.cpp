/*
 * Keeps one small text file per client and service under the site root, holding the address, port
 * and process id of a listener. Publish writes it beside its final place and renames it in, Lookup
 * parses it strictly, and Withdraw removes it only when it names the calling process. IsAlive
 * tests an endpoint by its process id, then by a TCP connection. Publish, Lookup and Withdraw run
 * CheckNames before they touch a path, because both names become path components.
 */
#include "network/endpoints.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <sstream>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "runtime/clock.h"

namespace {

// How long the aliveness test waits for the port to take a connection.
constexpr auto kProbeLimit = std::chrono::seconds(2);

CZuError CheckNames(const std::string& client, const std::string& service) {
  // With an empty root FilePath would give "/endpoints/...", a path at the top of the file system,
  // so this is refused before any path is built.
  if (PlatformSite::Root().empty()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No site is set: endpoints live in the site");
  }
  if (!NetEndpoints::IsValidName(client) || !NetEndpoints::IsValidName(service)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Bad client or service name [%s/%s]",
                                   client.c_str(), service.c_str());
  }
  return CZuError::Success();
}

// Connects without blocking, so that a port which gives no answer costs about kProbeLimit and not
// the system's own connect time-out. The connection is closed unused.
bool PortTakesConnections(const NetEndpoints::Endpoint& endpoint) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(endpoint.port));
  if (inet_pton(AF_INET, endpoint.address.c_str(), &peer.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  if (!connected && errno == EINPROGRESS) {
    runtime::TimePoint deadline = runtime::DeadlineAfter(kProbeLimit);
    for (;;) {
      runtime::Duration slice = runtime::ExternalWaitSlice(deadline);
      if (slice <= runtime::Duration::zero()) break;
      pollfd p{fd, POLLOUT, 0};
      // Rounded up: a remainder of 0.4 ms becomes 1 ms. Rounded down it would be 0, and the loop
      // would spin until the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
      // A poll that finds nothing or is interrupted goes round again; only the used-up deadline
      // ends the wait, with connected still false.
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX))) > 0) {
        // A writable socket says only that the attempt has finished, a refused one included;
        // SO_ERROR tells which it was.
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        connected = error == 0;
        break;
      }
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

bool NetEndpoints::IsValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string NetEndpoints::FilePath(const std::string& client, const std::string& service) {
  return PlatformSite::Root() + "/endpoints/" + client + "/" + service;
}

CZuError NetEndpoints::Publish(const std::string& client, const std::string& service, int port) {
  CZuError err = CheckNames(client, service);
  if (err.IsError()) return err;
  const std::string path = FilePath(client, service);
  err = CZuDirectory::Create(CZuPath::GetParent(path), true);
  if (err.IsError()) return err.Push(FX_HERE, "Cannot make the endpoint folder of [%s]", path.c_str());
  // In the same folder as the final file, so the rename stays within one file system and a reader
  // finds the old line or the new one, not a part. The process id keeps two publishing processes
  // out of each other's file.
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  const std::string line =
      "127.0.0.1 " + std::to_string(port) + " " + std::to_string(getpid()) + "\n";
  {
    CZuFile file;
    err = file.Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!err.IsError()) err = file.Write(line.data(), line.size(), nullptr);
    // Closed before the rename, so that an error reported only at the close still keeps the file
    // from being published.
    if (!err.IsError()) err = file.Close();
  }
  if (!err.IsError() && FXOs::Get().Rename(temp.c_str(), path.c_str()) != 0) {
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot rename [%s] into place: %s",
                                  temp.c_str(), strerror(errno));
  }
  if (err.IsError()) {
    static_cast<void>(CZuFile::Delete(temp, true));
    return err.Push(FX_HERE, "Cannot publish the endpoint [%s]", path.c_str());
  }
  return CZuError::Success();
}

CZuError NetEndpoints::Lookup(const std::string& client, const std::string& service,
                              Endpoint& endpoint) {
  CZuError err = CheckNames(client, service);
  if (err.IsError()) return err;
  const std::string path = FilePath(client, service);
  std::string text;
  {
    CZuFile file;
    err = file.Open(path, O_RDONLY | O_CLOEXEC, 0);
    if (!err.IsError()) err = file.ReadWholeFile(text);
  }
  if (err.IsError()) return err.Push(FX_HERE, "No endpoint published at [%s]", path.c_str());
  std::istringstream in(text);
  Endpoint parsed;
  std::string rest;
  in >> parsed.address >> parsed.port >> parsed.pid;
  // The three fields must parse and nothing but white space may follow: a fourth word makes the
  // extra read succeed and the file is rejected. in.fail() is asked first because that extra read,
  // when it finds nothing, sets the fail state itself.
  bool ok = !in.fail() && !(in >> rest) && parsed.port > 0 && parsed.port <= 65535 &&
            parsed.pid > 0;
  in_addr unused{};
  if (!ok || inet_pton(AF_INET, parsed.address.c_str(), &unused) != 1) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Endpoint file [%s] does not hold an endpoint",
                                   path.c_str());
  }
  // Assigned only after every check, so on an error the caller's endpoint is unchanged.
  endpoint = parsed;
  return CZuError::Success();
}

CZuError NetEndpoints::Withdraw(const std::string& client, const std::string& service) {
  CZuError err = CheckNames(client, service);
  if (err.IsError()) return err;
  Endpoint endpoint;
  // No readable endpoint, or another process's: nothing of ours to remove.
  if (Lookup(client, service, endpoint).IsError() || endpoint.pid != getpid()) {
    return CZuError::Success();
  }
  err = CZuFile::Delete(FilePath(client, service), true);
  if (err.IsError()) return err.Push(FX_HERE);
  return err;
}

bool NetEndpoints::IsAlive(const Endpoint& endpoint) {
  // For kill, 0 and negative ids mean process groups, so they must not reach it.
  if (endpoint.pid <= 0) return false;
  // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does,
  // under another user. An id can be reused by another process, hence the port test as well.
  if (::kill(endpoint.pid, 0) != 0 && errno != EPERM) return false;
  return PortTakesConnections(endpoint);
}
