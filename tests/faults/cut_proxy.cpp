/*
 * Relays TCP bytes between connecting clients and a target port on loopback, and breaks the first
 * connections once enough client bytes have passed. Start opens the listener and launches the
 * accept thread, which connects to the target for each client and hands both sockets to a pump
 * thread that closes them at its end. The loops poll with a short timeout, so an idle thread soon
 * sees stop_ and Stop can join it.
 */
#include "cut_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace faulttest {

namespace {

constexpr int kPollMs = 50;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail here instead of raising SIGPIPE, which would
    // end the test process. A short send goes on from where it stopped.
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

CutProxy::CutProxy(int targetPort, size_t cutAfter, int cuts)
    : targetPort_(targetPort), cutAfter_(cutAfter), cutsLeft_(cuts) {}

CutProxy::~CutProxy() { Stop(); }

bool CutProxy::Start(std::string& error) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    error = std::string("cannot listen: ") + std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof address;
  // Port 0 let the kernel choose, so the real port is read back, before the thread starts.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void CutProxy::Stop() {
  stop_ = true;
  // The acceptor goes first because it alone adds to pumps_; after its join the list is final.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard<std::mutex> guard(mu_);
    pumps.swap(pumps_);
  }
  // Joined without mu_, as a pump making its cut locks mu_ and would otherwise deadlock with this
  // join.
  for (std::thread& pump : pumps) pump.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

int CutProxy::Connections() const {
  std::lock_guard<std::mutex> guard(mu_);
  return connections_;
}

std::vector<size_t> CutProxy::Cuts() const {
  std::lock_guard<std::mutex> guard(mu_);
  return cutAt_;
}

void CutProxy::Accept() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, kPollMs) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(targetPort_);
    if (upstream < 0 ||
        connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      if (upstream >= 0) close(upstream);
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> guard(mu_);
    ++connections_;
    const bool cut = cutsLeft_ > 0;
    if (cut) --cutsLeft_;
    pumps_.emplace_back([this, client, upstream, cut] { Pump(client, upstream, cut); });
  }
}

void CutProxy::Pump(int client, int upstream, bool cut) {
  size_t carried = 0;  // bytes from the client to the peer
  char buffer[16384];
  bool open = true;
  while (open && !stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (poll(fds, 2, kPollMs) <= 0) continue;
    for (int side = 0; side < 2 && open; ++side) {
      if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int from = side == 0 ? client : upstream;
      const int to = side == 0 ? upstream : client;
      ssize_t n = recv(from, buffer, sizeof buffer, 0);
      // End of stream or an error on either side ends both directions; a half-close is not passed
      // on.
      if (n <= 0) {
        open = false;
        break;
      }
      // Only the bytes up to the limit go through. With cutAfter_ 20000 and two reads of 16384,
      // the first passes whole, the second is trimmed to 3616, and 20000 is recorded. A connection
      // that ends sooner has used up its cut but adds no entry to cutAt_.
      if (side == 0 && cut && carried + static_cast<size_t>(n) >= cutAfter_) {
        n = static_cast<ssize_t>(cutAfter_ - carried);
        (void)WriteAll(to, buffer, static_cast<size_t>(n));
        carried += static_cast<size_t>(n);
        std::lock_guard<std::mutex> guard(mu_);
        cutAt_.push_back(carried);
        open = false;
        break;
      }
      if (!WriteAll(to, buffer, static_cast<size_t>(n))) open = false;
      if (side == 0) carried += static_cast<size_t>(n);
    }
  }
  shutdown(client, SHUT_RDWR);
  shutdown(upstream, SHUT_RDWR);
  close(client);
  close(upstream);
}

}  // namespace faulttest
