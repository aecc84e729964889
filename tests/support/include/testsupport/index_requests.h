// The XML of requests a machine sends a log manager, as lm-sim-requester
// reads them from a file: the index-cache cleanup, the database and legacy
// collections and send-logs. One form of each for every test area.
// Pure functions; any thread. A message that does not serialise fails the
// calling test and gives "".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WQMessageBase;

namespace testsupport {

// A cleanup of the passes of flags; with forcedSet, member 2 forces the
// backup set (database named after it, force 1).
std::string CleanupRequestXml(int64_t flags, const std::string& forcedSet = "");

// A database collection of type 0 (index database), 1 (live logs) or 2
// (remote file cache) of group:name on client's cache.
std::string DatabaseCollectionXml(int type, const std::string& group, const std::string& name,
                                  int64_t lockFlag, const std::string& client,
                                  const std::string& destination = "/incoming");

// A legacy collection of type 0 (reports) or 1 (maintenance data).
std::string LegacyCollectionXml(int type, const std::string& backupSet,
                                const std::string& client,
                                const std::string& destination = "/incoming",
                                int64_t installation = 2);

// One job of a send-logs request: its id, hubgroup, archive file (name and
// id) and, for a job in two archive files, the second one's id.
struct SendLogsJob {
  uint64_t id = 0;
  std::string afileName = "IdxLogs_V1";
  uint32_t afile = 0;
  uint32_t secondAfile = 0;
  int64_t hubgroup = 1;
};

// A send-logs request of group:db on client, whose jobs' logs lie at
// client's log manager.
struct SendLogsOrder {
  std::string db = "db1";
  std::vector<SendLogsJob> jobs;
  int64_t fetch = 1;
  int64_t trimmed = 0;
  std::string group;
  std::string client;
  std::string destination = "/incoming";
};

std::unique_ptr<WQMessageBase> SendLogsMessage(const SendLogsOrder& order);
std::string SendLogsXml(const SendLogsOrder& order);

}  // namespace testsupport
