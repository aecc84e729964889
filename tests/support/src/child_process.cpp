/*
 * Runs one program with its stdout on a pipe and its stderr in a file, and cuts the piped bytes
 * into lines. Start comes first; after it, WaitForLine and WaitForExit both take in output through
 * ReadMore, which adds finished lines to lines_ and keeps an unfinished one in partial_. A pid_
 * above 0 stands for a child not yet reaped, which the destructor kills.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "testsupport/shm_names.h"
#include "testsupport/site_fixture.h"

extern char** environ;

namespace testsupport {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaping comes before the shared memory cleanup, so the child is surely gone when its names
    // are removed.
    waitpid(pid_, nullptr, 0);
    RemoveShmLeftBy(pid_);
  }
  if (out_ >= 0) close(out_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& stderrPath,
                        std::string& error) {
  // A child that plays a machine of a site holds that machine's credentials.
  std::string site;
  std::string client;
  // Stopping one short of the end keeps a last word "--site" without a value from reading past
  // argv; of repeated options the last one counts.
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--site") site = argv[i + 1];
    if (argv[i] == "--client") client = argv[i + 1];
  }
  if (!site.empty() && !client.empty() && !GiveMachineCredentials(site, client, error)) {
    return false;
  }
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of other children. A write end inherited elsewhere
  // would hold back the end of output; the dup2 copy on stdout does not carry the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. It returns its
  // error code, which is why rc and not errno is reported below.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held its own write end, reading would never reach the end of output.
  close(pipeFds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(pipeFds[0]);
    error = std::string("posix_spawn: ") + std::strerror(rc);
    return false;
  }
  out_ = pipeFds[0];
  return true;
}

// Returns true once at least one line was added or the output ended; false at the deadline, on a
// poll error, or when the output had ended before.
bool ChildProcess::ReadMore(std::chrono::steady_clock::time_point deadline) {
  if (outEnded_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast cuts towards zero, so a deadline passed by less than 1 ms still gives 0 and one
    // poll that does not block. A limit of zero can thus pick up output that is ready.
    if (left.count() < 0) return false;
    pollfd pfd{out_, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t got = read(out_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      outEnded_ = true;
      // Last words without a newline still count as a line.
      if (!partial_.empty()) lines_.push_back(partial_);
      partial_.clear();
      return true;
    }
    partial_.append(buffer, static_cast<size_t>(got));
    bool complete = false;
    // With partial_ "ab\ncd\ne" this adds "ab" and "cd" and leaves "e" for the next read.
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
      complete = true;
    }
    if (complete) return true;
  }
}

bool ChildProcess::WaitForLine(const std::string& prefix, std::string& line,
                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // consumed_ only moves forward: lines passed over here are not offered to a later call, so
    // waits must follow the order of the output.
    while (consumed_ < lines_.size()) {
      const std::string& next = lines_[consumed_++];
      if (next.compare(0, prefix.size(), prefix) == 0) {
        line = next;
        return true;
      }
    }
    if (!ReadMore(deadline)) return false;
  }
}

bool ChildProcess::WaitForExit(int& status, std::chrono::milliseconds limit) {
  // The child's stdout closes when it ends (it starts no children of its own).
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outEnded_) {
    if (!ReadMore(deadline) && !outEnded_) return false;
  }
  // A child may still take its time to end after its output closed (a
  // sanitizer's check at exit on a loaded machine): the limit holds here too.
  int raw = 0;
  for (;;) {
    const pid_t ended = waitpid(pid_, &raw, WNOHANG);
    if (ended == pid_) break;
    if (ended < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A process killed by a signal could not remove its named semaphores.
  if (WIFSIGNALED(raw)) RemoveShmLeftBy(pid_);
  // Once reaped, the number may be given to another process, which the destructor must not kill.
  pid_ = -1;
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

}  // namespace testsupport
