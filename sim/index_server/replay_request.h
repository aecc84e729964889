// The fetch-and-push request without jobs that an index server sends to a
// log manager to have a database's stored live-update transactions sent
// again from an id (a replay): used by --replay and, with --ask-missing, for
// the transactions missing below one that arrived early.
// Threads: any; no state.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

class CTxNetwork;

// Sends the request for backupSet:dbName and engineType from fromId on
// session, naming logManager as the client whose log manager holds the logs.
CZuError SendReplayRequest(CTxNetwork& session, const std::string& logManager,
                           const std::string& backupSet, const std::string& dbName,
                           int engineType, int64_t fromId);

// --replay BS:DB --from N: connects to the "LogManager" of logManager as this
// machine and sends the request; prints "replay sent <BS:DB> from <N>".
// Exit status: 0 sent, 1 failed, 2 bad target.
int RunReplay(const std::string& logManager, const std::string& target, int64_t fromId,
              int engineType);
