/*
 * Starts, watches and ends other processes by fork, signals, /proc and endpoint lookups. RunQuiet
 * runs a command to its end, while Peer keeps a server running from a Start that waits until it
 * serves to a Stop that terminates it. TermWait is for the receiving side of the SIGTERM that Stop
 * and StopProcess send. AwaitJobEnd follows a job by polling the text ShowJob captures.
 */
#include "bench_peer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
  // The last parenthesis is taken because the name may contain one itself; the state begins two
  // characters after it.
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  // Ticks become microseconds: 250 ticks at 100 a second are 2,500,000.
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string SelfPath() {
  std::error_code err;
  return std::filesystem::read_symlink("/proc/self/exe", err).string();
}

int RunQuiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    if (freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv returns only on failure and does not search PATH, so argv[0] must be a path. _exit
    // then leaves without flushing stdio buffers copied from the parent.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // An exit code passes through, death by a signal gives 128, and -1 means that nothing was run or
  // waited for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool RunAllQuiet(const std::string& bench, const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands) {
    if (RunQuiet(argv) != 0) {
      std::fprintf(stderr, "%s: %s %s failed\n", bench.c_str(), argv[0].c_str(),
                   argv.size() > 1 ? argv[1].c_str() : "");
      return false;
    }
  }
  return true;
}

bool StopProcess(int pid, std::chrono::seconds limit) {
  if (pid <= 0) return true;
  ::kill(pid, SIGTERM);
  // Signal 0 only probes for existence. An ended child still counts as existing until it is
  // reaped, so this suits processes that something else reaps.
  return WaitFor([pid] { return ::kill(pid, 0) != 0; }, limit);
}

// Create it before starting threads, which inherit the blocked mask. A SIGTERM that comes before
// Wait then stays pending for sigwait instead of ending the process; the parent's death raises the
// same signal.
TermWait::TermWait() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigemptyset(&stop_);
  sigaddset(&stop_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_, nullptr);
}

void TermWait::Wait() {
  int signal = 0;
  sigwait(&stop_, &signal);
}

Peer::~Peer() { Stop(); }

bool Peer::Start(const std::vector<std::string>& argv, const std::string& client,
                 const std::string& service, bool quiet) {
  std::string error;
  if (process_.StartProcess(argv, error, quiet ? TxProcess::kQuiet : 0) == 0) {
    std::fprintf(stderr, "%s: %s\n", argv.front().c_str(), error.c_str());
    return false;
  }
  pid_ = process_.GetProcessId();
  const bool serving = WaitFor(
      [&] {
        NetEndpoints::Endpoint endpoint;
        // Comparing the pid rules out an endpoint left by another process under the same client
        // and service.
        return !NetEndpoints::Lookup(client, service, endpoint).IsError() &&
               endpoint.pid == pid_ && NetEndpoints::IsAlive(endpoint);
      },
      std::chrono::seconds(60));
  // The process is not ended here; pid_ stays set, so Stop or the destructor still does it.
  if (!serving) std::fprintf(stderr, "%s did not serve %s\n", argv.front().c_str(), service.c_str());
  return serving;
}

void Peer::Stop() {
  // Makes a repeated Stop harmless, such as the destructor's after an explicit one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  std::string error;
  static_cast<void>(process_.WaitForProcessToEnd(status, error, 60));
  pid_ = 0;
}

std::string ShowJob(const std::string& jobmgr, const std::string& root, const std::string& job) {
  const std::string command = jobmgr + " show '" + root + "' --id " + job + " 2>/dev/null";
  FILE* show = popen(command.c_str(), "r");
  if (show == nullptr) return "";
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, show)) > 0;) text.append(buffer, n);
  pclose(show);
  return text;
}

int AwaitJobEnd(const std::string& jobmgr, const std::string& root, const std::string& job,
                std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = ShowJob(jobmgr, root, job);
    // A status=1 without for=1 is not the end, and empty text from a failed ShowJob is simply
    // polled again. Running out of time returns 2, the same as a job that ended with status 2.
    if (text.find("status status=1 for=1") != std::string::npos) return 1;
    if (text.find("status status=2") != std::string::npos) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 2;
}

}  // namespace benchsupport
