/*
 * Builds one FetchLogsAndPushReq that names a database and a starting id but no jobs, and sends it
 * without waiting for a reply. RunReplay checks the target, opens a session for SendReplayRequest
 * and turns the result into an exit status; a caller that already holds a session can use
 * SendReplayRequest directly.
 */
#include "replay_request.h"

#include <cstdio>

#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"

CZuError SendReplayRequest(CTxNetwork& session, const std::string& logManager,
                           const std::string& backupSet, const std::string& dbName,
                           int engineType, int64_t fromId) {
  constexpr uint32_t kTag = Indexing::FetchLogsAndPushReq::kTag;
  Indexing::FetchLogsAndPushReq request;
  request.setstring(1, 1, dbName, kTag, 0x2e8c29);
  request.setstring(5, 11, backupSet, kTag, 0x4818a1);
  request.setint64(2, 5, engineType, kTag, 0x6fa717);
  request.setint64(12, 27, fromId, kTag, 0x77fb0d);
  request.setint64(13, 28, 0, kTag, 0x2c5c73);
  request.setstring(8, 17, logManager, kTag, 0xb304f6);
  bool timedOut = false;
  CZuError err = session.SendXMLMessage(&request, 0, 120, timedOut);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

int RunReplay(const std::string& logManager, const std::string& target, int64_t fromId,
              int engineType) {
  const size_t colon = target.find(':');
  // The first colon splits the target, so "A:B:C" means backup set "A" and database "B:C". Both
  // checks come before any connection is made.
  if (colon == std::string::npos || fromId <= 0) {
    std::fprintf(stderr, "lm-sim-index-server: --replay wants BACKUPSET:DB and --from N above 0\n");
    return 2;
  }
  CTxNetwork session;
  CZuError err = session.Connect(logManager, "LogManager", 30);
  if (!err.IsError())
    err = SendReplayRequest(session, logManager, target.substr(0, colon), target.substr(colon + 1),
                            engineType, fromId);
  (void)session.Disconnect();
  // A failed connect and a failed send both end up here, after the disconnect.
  if (err.IsError()) {
    std::fprintf(stderr, "lm-sim-index-server: %s\n", err.AsString().c_str());
    return 1;
  }
  std::printf("replay sent %s from %lld\n", target.c_str(), static_cast<long long>(fromId));
  return 0;
}
