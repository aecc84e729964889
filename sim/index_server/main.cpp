// lm-sim-index-server --site DIR --client NAME [--engine N ...] [--serve BACKUPSET:DB ...]
//                     [--hold-completions] [--empty] [--ask-missing]
//                     [--rebuild FILE | --rebuild-db BS:DB]
//                     [--log-manager CLIENT] [--fail-playback JOB]
//                     [--send-playback-done JOB]
// lm-sim-index-server --site DIR --client NAME --replay BACKUPSET:DB --from N
//                     [--engine N] [--lm LMCLIENT]
// lm-sim-index-server --site DIR --client NAME [--engine N ...] --checkpoint BACKUPSET:DB
//                     --at SECONDS [--app GUID]
//
// A simulated index server on one machine of a site. It listens as service
// "IndexServer-<engine type>" for each engine type it plays (default 1),
// records every playback request it receives in its journal
// (playback_journal.h) and plays it into its index databases
// (index_playback.h), answers database lock requests (database_locks.h),
// an archive job's index operations (index_ops.h) and session close
// notices (unless ops_control.h's "close unanswered"), the size browse of a backup set (size_browse.h), and frees
// every other message. --serve assigns it, in the site store, as the index server
// of that database (every database of the backup set for "*"). It runs
// until SIGTERM or SIGINT and prints "lm-sim-index-server ready <client>"
// once it serves. --rebuild and --rebuild-db make it ask the log manager of
// CLIENT to rebuild one database (rebuild.h); with --send-playback-done it
// only sends that job's playback-done notice for the database. Without
// either it resumes a rebuild its machine's last server left unfinished.
// Before it serves, it removes the temporaries a killed server of its
// machine left (leftovers.h), each named on stderr.
// --empty plays a rebuilt index (live updates counted from
// 0); --ask-missing asks for a gap instead of applying over it
// (live_updates.h). --replay only sends, as this machine, the request to
// replay a database's live updates from N to the log manager of LMCLIENT
// (default: this machine) and exits.
// Each database it serves gets its properties in this
// machine's index directory (index_databases.h). With --checkpoint it only
// records a checkpoint of that database at SECONDS, holding application
// GUID (default none), and exits.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "appmgr/platform_settings.h"
#include "foundation/site.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "runtime/clock.h"
#include "database_locks.h"
#include "index_databases.h"
#include "index_ops.h"
#include "index_playback.h"
#include "leftovers.h"
#include "live_updates.h"
#include "ops_control.h"
#include "playback_journal.h"
#include "rebuild.h"
#include "replay_request.h"
#include "sitestore/site_store.h"

namespace {

constexpr uint32_t kCloseNoticeTag = 0x09000102;
// A resumed rebuild's request is tried this often, this many seconds apart.
constexpr int kResumeTries = 30;
constexpr time_t kResumePauseSecs = 2;

int Usage() {
  std::fprintf(stderr,
               "usage: lm-sim-index-server --site DIR --client NAME [--engine N ...] "
               "[--serve BACKUPSET:DB ...] [--hold-completions] [--empty] [--ask-missing] "
               "[--rebuild FILE | --rebuild-db BS:DB] [--log-manager CLIENT] "
               "[--fail-playback JOB] [--send-playback-done JOB]\n"
               "       lm-sim-index-server --site DIR --client NAME --replay BACKUPSET:DB --from N "
               "[--engine N] [--lm LMCLIENT]\n"
               "       lm-sim-index-server --site DIR --client NAME [--engine N ...] "
               "--checkpoint BACKUPSET:DB --at SECONDS [--app GUID]\n");
  return 2;
}

// The sessions that playback requests came on, per engine type: each is
// recorded once. Every listener's callbacks use it.
std::mutex g_sessionsMutex;
std::set<std::pair<int, int64_t>> g_sessions;  // guarded by g_sessionsMutex

CZuError RecordSession(int engineType, int64_t handle, const std::string& journal) {
  std::lock_guard<std::mutex> guard(g_sessionsMutex);
  if (!g_sessions.emplace(engineType, handle).second) return CZuError::Success();
  CZuError err = AppendSession(journal, engineType, handle);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The close notice that confirms what a session carried: answered, or, as
// the control file scripts it, left unanswered and the session ended.
void OnCloseNotice(CTxNetworkServer* server, int64_t handle, const std::string& client) {
  const bool answer = !simidx::OpsControl::Read(client).closeUnanswered;
  if (!answer) {
    const auto clockMs = std::chrono::duration_cast<std::chrono::milliseconds>(
        runtime::GetClock().Now().time_since_epoch());
    simidx::RecordOps(client, {"close", "unanswered", std::to_string(clockMs.count())});
  }
  CTxNetwork* session = nullptr;
  if (server->AcquireSession(handle, &session).IsError()) return;
  bool timedOut = false;
  if (answer) {
    (void)session->ReplyDisconnect(120, timedOut);
  } else {
    session->AbortConnection();
  }
  (void)server->ReleaseSession(handle);
}

// Handles one message of a session in the server's callback (one at a time).
struct Handlers {
  LiveUpdates& live;
  Rebuild& rebuild;
  DatabaseLocks& locks;
  IndexPlayback& playback;
  IndexOps& ops;
};

void OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase* message, int engineType,
               const std::string& client, const std::string& journal,
               const std::string& sessionJournal, Handlers& on) {
  if (on.live.OnMessage(server, handle, *message, engineType)) {
    // Recorded and answered by the live updates.
  } else if (on.locks.OnMessage(server, handle, *message)) {
    // Recorded and answered by the database locks.
  } else if (on.ops.OnMessage(server, handle, *message, engineType)) {
    // Recorded and answered by the index operations.
  } else if (message->getTagID() == Indexing::PlayBackReq::kTag) {
    const PlaybackRecord record = RecordOfPlayback(*message, engineType);
    CZuError err = RecordSession(engineType, handle, sessionJournal);
    if (!err.IsError()) err = AppendPlayback(journal, record);
    if (err.IsError()) std::fprintf(stderr, "%s\n", err.AsString().c_str());
    on.playback.Enqueue(record);
    if (on.rebuild.Active()) on.rebuild.OnPlayback(*message);
  } else if (message->getTagID() == Indexing::FetchLogsAndPushStatusResp::kTag) {
    on.rebuild.OnFailureNotice(*message);
  } else if (message->getTagID() == kCloseNoticeTag) {
    OnCloseNotice(server, handle, client);
  }
  server->CleanXmlBuffer(message);
}

CZuError Serve(const std::string& client, const std::vector<std::string>& assignments,
               const std::vector<int>& engines) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& assignment : assignments) {
    size_t colon = assignment.find(':');
    if (colon == std::string::npos)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--serve wants BACKUPSET:DB, got [%s]",
                                     assignment.c_str());
    for (int engine : engines) {
      SiteIndexServer row;
      row.backupSet = assignment.substr(0, colon);
      row.dbName = assignment.substr(colon + 1);
      row.engineType = engine;
      row.serverClient = client;
      err = store->AssignIndexServer(row);
      if (err.IsError()) return err.Push(FX_HERE);
    }
  }
  return CZuError::Success();
}

}  // namespace

int main(int argc, char** argv) {
  std::string site, client, checkpoint, at, app;
  std::vector<std::string> assignments;
  std::vector<int> engines;
  LiveUpdates::Options options;
  std::string rebuildFile, rebuildDb, logManager, replay;
  uint64_t failPlayback = 0, doneOnly = 0;
  long long replayFrom = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--hold-completions" || arg == "--empty" || arg == "--ask-missing") {
      (arg == "--empty" ? options.empty : arg == "--ask-missing" ? options.askMissing : options.hold) = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    if (arg == "--site") site = argv[++i];
    else if (arg == "--client") client = argv[++i];
    else if (arg == "--serve") assignments.push_back(argv[++i]);
    else if (arg == "--engine") engines.push_back(std::atoi(argv[++i]));
    else if (arg == "--rebuild") rebuildFile = argv[++i];
    else if (arg == "--rebuild-db") rebuildDb = argv[++i];
    else if (arg == "--log-manager") logManager = argv[++i];
    else if (arg == "--fail-playback") failPlayback = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--send-playback-done") doneOnly = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--replay") replay = argv[++i];
    else if (arg == "--from") replayFrom = std::atoll(argv[++i]);
    else if (arg == "--lm") logManager = argv[++i];
    else if (arg == "--checkpoint") checkpoint = argv[++i];
    else if (arg == "--at") at = argv[++i];
    else if (arg == "--app") app = argv[++i];
    else return Usage();
  }
  if (site.empty() || client.empty()) return Usage();
  if (engines.empty()) engines.push_back(1);
  if (!replay.empty()) {
    PlatformSite::Set(site, client);
    ApplyPlatformSettings("IndexServer");
    return RunReplay(logManager.empty() ? client : logManager, replay, replayFrom, engines[0]);
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread inherits the mask

  PlatformSite::Set(site, client);
  ApplyPlatformSettings("IndexServer");
  if (!checkpoint.empty()) {
    char* end = nullptr;
    const long long seconds = std::strtoll(at.c_str(), &end, 10);
    if (at.empty() || *end != '\0') return Usage();
    CZuError recorded = simidx::RecordCheckpoint(checkpoint, seconds, app, engines);
    if (recorded.IsError()) {
      std::fprintf(stderr, "lm-sim-index-server: %s\n", recorded.AsString().c_str());
      return 1;
    }
    return 0;
  }
  std::vector<std::string> removed;
  CZuError err = simidx::RemoveLeftovers(PlatformSite::MachineDir(client), removed);
  for (const std::string& path : removed)
    std::fprintf(stderr, "lm-sim-index-server: removed [%s], left by a server that was killed\n",
                 path.c_str());
  if (!err.IsError()) err = Serve(client, assignments, engines);
  if (!err.IsError()) err = simidx::WriteDatabaseProperties(assignments, engines);
  if (err.IsError()) {
    std::fprintf(stderr, "lm-sim-index-server: %s\n", err.AsString().c_str());
    return 1;
  }

  const std::string journal = PlaybackJournalPath(client);
  const std::string sessionJournal = SessionJournalPath(client);
  LiveUpdates live(client, options);
  DatabaseLocks locks(client);
  IndexPlayback playback(client, locks);
  locks.SetOnChange([&playback] { playback.Kick(); });
  IndexOps ops(client, playback);
  Rebuild rebuild(client, failPlayback);
  Handlers handlers{live, rebuild, locks, playback, ops};
  err = live.MakeJournal();
  if (!err.IsError() && !rebuildFile.empty()) err = rebuild.LoadRequest(rebuildFile);
  else if (!err.IsError() && !rebuildDb.empty()) err = rebuild.MakeRequest(rebuildDb, logManager);
  else if (!err.IsError()) err = rebuild.Resume(logManager);
  if (err.IsError()) {
    std::fprintf(stderr, "lm-sim-index-server: %s\n", err.AsString().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<CTxNetworkServer>> servers;
  for (int engine : engines) {
    auto server = std::make_unique<CTxNetworkServer>(
        [engine, client, journal, sessionJournal, &handlers](
            int kind, CTxNetworkServer* self, int64_t handle, WQMessageBase* msg) {
          if (kind == CTxNetworkServer::kXmlMessage)
            OnMessage(self, handle, msg, engine, client, journal, sessionJournal, handlers);
        });
    err = server->Start(client, "IndexServer-" + std::to_string(engine));
    if (err.IsError()) {
      std::fprintf(stderr, "lm-sim-index-server: %s\n", err.AsString().c_str());
      return 1;
    }
    servers.push_back(std::move(server));
  }
  std::printf("lm-sim-index-server ready %s\n", client.c_str());
  std::fflush(stdout);
  // A request named on the command line that cannot be sent ends the
  // server; a resumed one is tried again while the server serves, as a real
  // one waits for its log manager to come back.
  const bool resuming = rebuildFile.empty() && rebuildDb.empty();
  int signal = 0;
  for (int tries = 1; rebuild.Active(); ++tries) {
    err = rebuild.Start(logManager, doneOnly);
    if (!err.IsError()) break;
    std::fprintf(stderr, "lm-sim-index-server: %s\n", err.AsString().c_str());
    if (!resuming) return 1;
    if (tries == kResumeTries) break;
    const timespec pause{kResumePauseSecs, 0};
    signal = sigtimedwait(&stopSignals, nullptr, &pause);
    if (signal > 0) break;
  }
  if (signal <= 0) sigwait(&stopSignals, &signal);
  ops.Stop();
  for (auto& server : servers) server->Stop();
  playback.Stop();
  locks.Shutdown();
  return 0;
}
