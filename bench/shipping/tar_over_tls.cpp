/*
 * Runs a pipeline of external tools over loopback and unpacks its far end in this process. The
 * archive pipe carries tar's output to the client, the received pipe carries the server's output
 * to Unpack, and the quiet pipe keeps the server's input open. The server starts first and the
 * client only after the port wait. The parent closes its copy of a pipe end once a child has it,
 * because a reader sees end of input only when the last writer is gone.
 */
#include "tar_over_tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace benchshipping {

namespace {

constexpr char kCipher[] = "TLS_AES_128_GCM_SHA256";
constexpr char kIdentity[] = "benchA";

// Draws 64 hex digits, that is 256 bits, in the hex form openssl's -psk option reads.
std::string ThrowawayKey() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 64; ++i) key += kHex[random() % 16];
  return key;
}

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  // Stays -1 when bind or getsockname fails, which the caller's port <= 0 test catches.
  int port = -1;
  // The port in local is still zero, so bind picks a free one and getsockname reads back which.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    port = ntohs(local.sin_port);
  }
  ::close(fd);
  return port;
}

// True once something listens on the loopback port (no connection made:
// the server takes only one).
bool Listening(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    // 0A is the LISTEN state; the address alone could also match a connection in another state.
    if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Starts argv with the given stdin and stdout (-1: /dev/null) and stderr
// appended to logFile.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, const std::string& logFile) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int null = ::open("/dev/null", O_RDWR);
  int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(in >= 0 ? in : null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(log >= 0 ? log : null, 2);
  // The wanted ends are already copied to 0, 1 and 2. A stray pipe end left open in a child could
  // keep a reader from seeing end of input.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execvp needs a null at the end. If it fails, the child exits with 127, which Succeeded counts
  // as a failure.
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// A pipe delivers data in pieces, so this loops until len bytes are there. End of input before
// that is a failure, even between two tar entries.
bool ReadAll(int fd, char* at, size_t len) {
  while (len > 0) {
    ssize_t n = ::read(fd, at, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Works like mkdir -p: for /a/b it tries /a, then /a/b. Starting at 1 skips a leading slash.
bool MakeDirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      std::string part = path.substr(0, at);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Unpacks a GNU tar stream: folders, and regular files written under a
// temporary name, flushed and renamed. Returns the files, or -1.
int64_t Unpack(int fd, const std::string& into, std::string& why) {
  std::vector<char> block(512);
  std::vector<char> data(256 * 1024);
  // Data of an 'L' entry, which holds the full name of the entry after it; used once, then
  // cleared.
  std::string longName;
  int64_t files = 0;
  for (;;) {
    if (!ReadAll(fd, block.data(), 512)) {
      why = "tar stream cut short";
      return -1;
    }
    if (block[0] == '\0') return files;  // the end blocks
    // The size is octal text: 1750 means 1000 bytes. The copy adds the end that strtoull needs, as
    // the field may lack one.
    const uint64_t size = std::strtoull(std::string(&block[124], 12).c_str(), nullptr, 8);
    const char type = block[156];
    std::string name = longName;
    longName.clear();
    if (name.empty()) {
      const std::string prefix(&block[345], strnlen(&block[345], 155));
      name = std::string(block.data(), strnlen(block.data(), 100));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (name.find("..") != std::string::npos || (!name.empty() && name[0] == '/')) {
      why = "unsafe name in the tar stream";
      return -1;
    }
    const std::string path = into + "/" + name;
    int out = -1;
    std::string temp;
    if (type == '0' || type == '\0') {
      const size_t slash = path.rfind('/');
      // For a/b.txt this is a/.b.txt.part, in the same folder so that the rename stays within one
      // file system. O_EXCL below makes a leftover part file an error.
      temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".part";
      if (!MakeDirs(path.substr(0, slash)) ||
          (out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) < 0) {
        why = "cannot create " + temp + ": " + std::strerror(errno);
        return -1;
      }
    } else if (type == '5') {
      if (!MakeDirs(path)) {
        why = "cannot make " + path;
        return -1;
      }
    }
    // Tar fills data up to whole 512-byte blocks, so 1000 bytes take 1024. Reading the padding too
    // leaves the stream at the next header.
    const uint64_t padded = (size + 511) / 512 * 512;
    for (uint64_t done = 0; done < padded;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(padded - done, data.size()));
      if (!ReadAll(fd, data.data(), want)) {
        why = "tar stream cut short in " + name;
        return -1;
      }
      // Leaves the padding out: with size 1000 and want 1024, keep is 1000. Types that are not
      // stored are still read through, with out at -1.
      const size_t keep = static_cast<size_t>(std::min<uint64_t>(want, size - std::min(size, done)));
      if (type == 'L') longName.append(data.data(), strnlen(data.data(), keep));
      if (out >= 0 && keep > 0 && ::write(out, data.data(), keep) != static_cast<ssize_t>(keep)) {
        why = "cannot write " + temp;
        return -1;
      }
      done += want;
    }
    if (out >= 0) {
      // The flush comes before the rename, so the final name never stands for data not yet
      // flushed. close is checked because it can report a late write error.
      if (::fsync(out) != 0 || ::close(out) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        why = "cannot store " + path;
        return -1;
      }
      ++files;
    }
  }
}

bool Succeeded(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int64_t TarOverTls(const std::string& base, const std::string& folder, const std::string& into,
                   const std::string& logFile, std::string& why) {
  const std::string key = ThrowawayKey();
  const int port = FreePort();
  const std::vector<std::string> tls = {"-tls1_3", "-ciphersuites", kCipher, "-psk", key,
                                        "-psk_identity", kIdentity, "-quiet"};
  // With -naccept 1 the server exits after one connection, which lets the last waitpid return.
  std::vector<std::string> server = {"openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-naccept", "1",
                                     "-nocert"};
  server.insert(server.end(), tls.begin(), tls.end());
  std::vector<std::string> client = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port)};
  client.insert(client.end(), tls.begin(), tls.end());
  client.push_back("-no_ign_eof");  // after -quiet, which turns it on
  client.push_back("-nocommands");  // input starting with Q, R, k... is data, not a command
  // -C makes the stored names relative to base, so they start with folder and land in into/folder.
  const std::vector<std::string> tar = {"tar", "--format=gnu", "-C", base, "-cf", "-", folder};

  int received[2];
  int archive[2];
  int quiet[2];  // the server's input: it would end its session at an end of input
  // Close-on-exec covers these descriptors but not the copies dup2 makes, so a tool keeps only the
  // ends meant for it.
  if (port <= 0 || ::pipe2(received, O_CLOEXEC) != 0 || ::pipe2(archive, O_CLOEXEC) != 0 ||
      ::pipe2(quiet, O_CLOEXEC) != 0) {
    why = "no port or pipe";
    return -1;
  }
  const pid_t serverPid = Spawn(server, quiet[0], received[1], logFile);
  ::close(received[1]);
  ::close(quiet[0]);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Listening(port) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const pid_t tarPid = Spawn(tar, -1, archive[1], logFile);
  ::close(archive[1]);
  const pid_t clientPid = Spawn(client, archive[0], -1, logFile);
  ::close(archive[0]);
  // Has to run before the waits: unless received is drained, full pipes would block the tools and
  // they would never exit.
  int64_t files = Unpack(received[0], into, why);
  ::close(received[0]);
  ::close(quiet[1]);
  const bool tarOk = Succeeded(tarPid);
  const bool clientOk = Succeeded(clientPid);
  // After a failed unpack the server may still be waiting for a client or data, and the wait below
  // could block.
  if (files < 0) ::kill(serverPid, SIGTERM);
  ::waitpid(serverPid, nullptr, 0);
  // An archive can look complete although a tool failed, as when tar could not read a file, so the
  // exit statuses count too.
  if (files >= 0 && (!tarOk || !clientOk)) {
    why = "tar or s_client failed (see " + logFile + ")";
    return -1;
  }
  return files;
}

}  // namespace benchshipping
