// The scripted behaviour of the simulated remote-file-cache server, for
// fault tests: machines/<client>/RemoteFileCacheServer/rfc.control, read
// again at each request. Absent, every request is served. One "key value"
// per line; unknown keys and malformed lines are ignored:
//   init N         every open of a cache answered with code N
//   backup N [text]  every backup order answered with code N (and text)
//   silent         no request is answered
//   other          every request answered with a message of another class
//   delay-ms N     each request waits N milliseconds before it is served
//   hold [CLASS]   each request (of message class CLASS only, when named)
//                  is recorded as "held" and waits, the script read again as
//                  it waits, until this line is gone (at most ten minutes,
//                  or until the server stops)
//   fail-vm GROUP  a batch order's entry of database group GROUP answered
//                  with code 5 (one line per group)
//   ack N [text]   every batch order ended with code N (and text)
// "silent" and "other" apply to batch orders too: silent answers nothing,
// other sends a message of another class before the answers.
// Threads: Read has no state; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

namespace simrfc {

struct RfcControl {
  int64_t initCode = 0;
  int64_t backupCode = 0;
  std::string backupText;
  bool silent = false;
  bool other = false;
  int64_t delayMs = 0;
  bool hold = false;
  std::string holdClass;  // empty: every class
  std::set<std::string> failVms;
  bool ackSet = false;
  int64_t ackCode = 0;
  std::string ackText;

  static std::string Path(const std::string& client);
  static RfcControl Read(const std::string& client);
};

// The server's record: machines/<client>/RemoteFileCacheServer/rfc.log, one
// tab-separated line per request: the kind ("open" or "order") and
// key=value fields.
std::string RecordPath(const std::string& client);
// Appends kind and fields joined by tabs (each cleaned of tabs and line
// breaks).
void Record(const std::string& client, const std::string& kind,
            const std::initializer_list<std::pair<const char*, std::string>>& fields);

}  // namespace simrfc
