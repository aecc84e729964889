#include "bench_peer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "network/endpoints.h"

namespace benchsupport {

double CpuMicros(int pid) {
  if (pid <= 0) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name may hold spaces; the fields after it are numbered
  // from the state (field 3): utime is field 14, stime field 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Peer::~Peer() { Stop(); }

bool Peer::Start(const std::vector<std::string>& argv, const std::string& client,
                 const std::string& service) {
  std::string error;
  if (process_.StartProcess(argv, error, TxProcess::kQuiet) == 0) {
    std::fprintf(stderr, "%s: %s\n", argv.front().c_str(), error.c_str());
    return false;
  }
  pid_ = process_.GetProcessId();
  const bool serving = WaitFor(
      [&] {
        NetEndpoints::Endpoint endpoint;
        return !NetEndpoints::Lookup(client, service, endpoint).IsError() &&
               endpoint.pid == pid_ && NetEndpoints::IsAlive(endpoint);
      },
      std::chrono::seconds(60));
  if (!serving) std::fprintf(stderr, "%s did not serve %s\n", argv.front().c_str(), service.c_str());
  return serving;
}

void Peer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  std::string error;
  static_cast<void>(process_.WaitForProcessToEnd(status, error, 60));
  pid_ = 0;
}

}  // namespace benchsupport
