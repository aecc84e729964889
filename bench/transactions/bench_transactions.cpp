// bench_transactions: live-update transactions on one machine of a
// temporary site, over loopback. A client in this process sends 5,000 live
// updates of one database to the real log manager (lm-host with the service
// library), waiting for each answer; the simulated index server completes
// each, and a round ends when its journal records the up-to-date notice
// after the last one (live_updates_per_s).
//
// The baseline, in the same run and in alternating rounds, is what one
// transaction needs at the least with the durability the log manager gives
// it: the same bytes as the stored transaction (its framed record and the
// properties naming its id), the record appended to a plain file with fsync,
// then the properties replaced (written to a temporary, fsync, renamed, the
// folder synced), and one plain session round trip (an echo server in this
// process). Its rate is one over the sum of the two costs per transaction;
// live_update_vs_baseline is the live-update rate over it (the median of the
// rounds' ratios). Also printed: the two baseline rates alone and the rate
// at which the live updates were answered (live_answers_per_s; a round
// ends only when the index server caught up).
//
// The replay: 20,000 transactions of one database, stored in its live-logs
// folder before the host starts, are replayed to the index server (which
// plays a rebuilt index, counting from 0) on a fetch-and-push request
// without jobs sent as the index server, until its journal records the
// up-to-date notice after the last one (replay_per_s). One transaction is in
// flight at a time, so each costs a round trip to the index server and the
// index server's durable work. Its baseline is what a replayed transaction
// needs at the least: the same 20,000 transactions sent one at a time on one
// session to a server in this process that commits each one's id to the site
// store as the index server does (one synced SQLite commit) and answers it
// with its completion on its callback thread (session_round_trips_per_s).
// Replays (one stored database each) and baselines run in alternating
// rounds; replay_vs_baseline is the median of the rounds' ratios. Also
// printed: as many bare round trips (a plain answer, nothing stored;
// bare_round_trips_per_s) and the CPU time the host and the index server
// used per replayed transaction (host_cpu_us_per_replayed,
// index_server_cpu_us_per_replayed), which a busy machine bends less than
// the rates. Then the host's peak resident memory.
//
// The loader, in this process before the host starts: 300 folders of 100
// stored transactions each (1, 101, 201, ...; the properties name the
// newest and its last id) in a live-logs folder of their own, read by a
// transaction handler through the calls the log manager uses. Each of seven
// rounds takes a fresh handler and times in turn its start, which reads
// every folder into the store's index (start_ms), a replay's load from id 1
// (load_from_1_ms) and from the newest folder's first id
// (load_from_newest_ms), each load's read-ahead dropped after it, and all
// 30,000 handed out one after the other from id 1 as a replay asks for them
// (hand_out_all_ms); each figure is the median of its rounds, printed
// before the last line. Real time; the last line is replay_vs_baseline.
//
// Both ratios follow the machine's disk as much as the code: the baselines
// are bound by synced writes, the host's side also by its and the index
// server's CPU. On a busy disk (80 durable writes/s, 500 baseline commits/s)
// the two processes wait on syncs as the baselines do, and the ratios read
// about 1.5 and 1; where syncs are fast (4,000 baseline commits/s) and the
// cores are shared, the same build reads about 0.9 and 0.5. Two builds are
// compared by running them in turn on the same cores, and by the CPU figures.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_figures.h"
#include "bench_peer.h"
#include "bench_site.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "messages/message_file_handler.h"
#include "foundation/file.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "sitestore/site_store.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/live_update_fields.h"
#include "transactions/transaction_updater.h"

namespace {

using benchsupport::Clock;
using benchsupport::PrintFigure;

constexpr char kBench[] = "bench_transactions";
constexpr char kClient[] = "client1";
constexpr char kBackupSet[] = "benchset";
constexpr int kTransactions = 5000;
constexpr int kRounds = 3;
constexpr int kReplayed = 20000;
constexpr int kReplayRounds = 3;
constexpr int kLoaderFolders = 300;
constexpr int kLoaderPerFolder = 100;
constexpr int kLoaderRounds = 7;
constexpr char kLoaderDb[] = "loaderdb";

std::string ReplayDb(int round) { return "replaydb" + std::to_string(round); }

bool Fail(const char* what, const CZuError& err) { return benchsupport::Fail(kBench, what, err); }

// Answers every message with a Common::Ack on the server's callback thread.
class EchoServer {
 public:
  EchoServer()
      : server_([](int, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          CTxNetwork* session = nullptr;
          if (message->getTagID() != WQSession::CloseNotice::kTag &&
              !server->AcquireSession(handle, &session).IsError()) {
            Common::Ack ack;
            bool timedOut = false;
            static_cast<void>(session->SendXMLMessage(&ack, 0, 60, timedOut));
            static_cast<void>(server->ReleaseSession(handle));
          }
          server->CleanXmlBuffer(message);
        }) {}
  CZuError Start() { return server_.Start(kClient, "BenchEcho"); }

 private:
  CTxNetworkServer server_;
};

// Applies each Indexing::IdxLiveUpdateReq as the index server does at the
// least: its id committed to the site store as the database's committed
// transaction (one synced SQLite commit), then its
// Indexing::TransactionComplete sent back on the same session, all on the
// server's callback thread.
class ApplyingServer {
 public:
  ApplyingServer()
      : server_([](int, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          constexpr uint32_t kReqTag = Indexing::IdxLiveUpdateReq::kTag;
          CTxNetwork* session = nullptr;
          std::shared_ptr<SiteStore> store;
          if (message->getTagID() == kReqTag && !SiteStore::Shared(store).IsError() &&
              !server->AcquireSession(handle, &session).IsError()) {
            const int64_t id = message->getint64(2, kReqTag, 0xb79c99);
            const std::string backupSet = message->getstring(4, 4, kReqTag, 0xe8cdc9);
            if (!store->SetCommittedTransaction(backupSet, kBaselineDb, id, true).IsError()) {
              constexpr uint32_t kTag = Indexing::TransactionComplete::kTag;
              Indexing::TransactionComplete done;
              done.setstring(2, 2, kBaselineDb, kTag, 0x2e8c29);
              done.setstring(3, 6, backupSet, kTag, 0xe8cdc9);
              done.setint64(7, 10, id, kTag, 0xad7fd5);
              done.setint64(8, 11, 1, kTag, 0x6fa717);
              bool timedOut = false;
              static_cast<void>(session->SendXMLMessage(&done, 0, 60, timedOut));
            }
            static_cast<void>(server->ReleaseSession(handle));
          }
          server->CleanXmlBuffer(message);
        }) {}
  CZuError Start() { return server_.Start(kClient, "BenchApply"); }

 private:
  static constexpr char kBaselineDb[] = "baselinedb";
  CTxNetworkServer server_;
};

Indexing::IdxLiveUpdateReq Update(const std::string& db) {
  Indexing::IdxLiveUpdateReq req;
  req.setint64(1, 1, 1, req.getTagID(), 0x5cafa3);
  req.setstring(4, 4, kBackupSet, req.getTagID(), 0xe8cdc9);
  WQMessageBase* info = req.getObjectAccessor(true, true, 5, 8, req.getTagID(), 0x2c764c,
                                              databrowse::DatabaseInfo::kModule,
                                              databrowse::DatabaseInfo::kNumber);
  info->setstring(1, 1, db, databrowse::DatabaseInfo::kTag, 0x74597c);
  return req;
}

// Sends each request and waits for its answer; seconds taken, 0 on failure.
double Exchange(const std::string& service, const std::vector<WQMessageBase*>& requests) {
  CTxNetwork session;
  CZuError err = session.Connect(kClient, service, 60);
  const Clock::time_point began = Clock::now();
  for (size_t i = 0; i < requests.size() && !err.IsError(); ++i) {
    bool timedOut = false;
    err = session.SendXMLMessage(requests[i], 0, 60, timedOut);
    WQMessageBase* answer = nullptr;
    if (!err.IsError()) err = session.ReceiveXMLMessage(nullptr, answer, nullptr, 0, 60, timedOut);
    if (!err.IsError() && answer->getTagID() == databrowse::BrowseResponse::kTag &&
        answer->getint64(1, databrowse::BrowseResponse::kTag, 0xaaf72a) != 5)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "live update %zu refused", i + 1);
    delete answer;
  }
  const double seconds = benchsupport::Seconds(began);
  static_cast<void>(session.Disconnect());
  if (err.IsError()) {
    Fail(service.c_str(), err);
    return 0;
  }
  return seconds;
}

// Follows the index server's journal from where it last read: whether it
// recorded the up-to-date notice of db after its update last. Reads only
// what was added since the last look, so that watching costs the machine
// little while the index server works.
class JournalWatch {
 public:
  JournalWatch(std::string db, int last) : db_(std::move(db)), last_(std::to_string(last)) {}
  bool CaughtUp() {
    std::ifstream in(PlatformSite::MachineDir(kClient) + "/IndexServer/live.log");
    in.seekg(offset_);
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line still being written is read again
      offset_ += static_cast<std::streamoff>(line.size() + 1);
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      if (f.size() >= 5 && f[0] == "update" && f[3] == db_ && f[4] == last_) sawLast_ = true;
      if (f.size() >= 4 && f[0] == "uptodate" && f[3] == db_ && sawLast_) return true;
    }
    return false;
  }

 private:
  const std::string db_;
  const std::string last_;
  std::streamoff offset_ = 0;
  bool sawLast_ = false;
};

// Live updates per second of one database, until the index server caught
// up; answered = the rate at which they were answered.
double LiveUpdates(int round, double& answered) {
  answered = 0;
  const std::string db = "db" + std::to_string(round);
  std::vector<Indexing::IdxLiveUpdateReq> updates(kTransactions, Update(db));
  std::vector<WQMessageBase*> requests;
  for (auto& u : updates) requests.push_back(&u);
  const Clock::time_point began = Clock::now();
  const double answering = Exchange("LogManager", requests);
  if (answering <= 0) return 0;
  answered = kTransactions / answering;
  JournalWatch watch(db, kTransactions);
  if (!benchsupport::WaitFor([&] { return watch.CaughtUp(); }, std::chrono::seconds(600))) {
    std::fprintf(stderr, "%s: the index server did not catch up with %s\n", kBench, db.c_str());
    return 0;
  }
  return kTransactions / benchsupport::Seconds(began);
}

// The bytes one stored transaction writes: its record as framed in the
// folder file (record) and the properties that name its id (props).
bool StoredBytes(const std::string& dir, std::string& record, std::string& props) {
  constexpr int64_t kId = kTransactions / 2;
  Indexing::IdxLiveUpdateReq update = Update("db0");
  I2::tx::SetTransactionId(update, kId);
  const std::string scratch = dir + "/framed.al";
  CZuFile file;
  CZuError err = file.Open(scratch, O_RDWR | O_CREAT | O_TRUNC, 0600);
  WQMessageBaseFileHandler writer(&file);
  if (!err.IsError() && writer.AddObjectToFile(update) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "the record cannot be framed");
  int64_t size = 0;
  if (!err.IsError()) err = file.Size(size);
  record.assign(static_cast<size_t>(size), '\0');
  if (!err.IsError()) err = file.Seek(0, SEEK_SET, nullptr);
  size_t got = 0;
  if (!err.IsError()) err = file.Read(record.data(), record.size(), &got);
  static_cast<void>(file.Close());
  ::unlink(scratch.c_str());
  Indexing::LiveLogsProps stored;
  I2::tx::SetPropsFolderId(stored, 1);
  I2::tx::SetPropsLastId(stored, kId);
  if (!err.IsError() && (got != record.size() || stored.serialize(props, false) != 0))
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "the stored bytes cannot be made");
  return err.IsError() ? Fail("stored bytes", err) : true;
}

// Seconds of one record appended with fsync and the properties replaced
// durably, per transaction.
double DurableWrites(const std::string& dir) {
  std::string record, small;
  if (!StoredBytes(dir, record, small)) return 0;
  const std::string log = dir + "/plain.al", props = dir + "/props", temp = dir + "/.props.tmp";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return 0;
  const Clock::time_point began = Clock::now();
  bool ok = true;
  for (int i = 0; i < kTransactions && ok; ++i) {
    ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
         ::fsync(fd) == 0;
    const int t = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ok = ok && t >= 0 && ::write(t, small.data(), small.size()) == static_cast<ssize_t>(small.size()) &&
         ::fsync(t) == 0;
    if (t >= 0) ::close(t);
    ok = ok && ::rename(temp.c_str(), props.c_str()) == 0;
    const int folder = ok ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY) : -1;
    ok = ok && folder >= 0 && ::fsync(folder) == 0;
    if (folder >= 0) ::close(folder);
  }
  const double seconds = benchsupport::Seconds(began);
  ::close(fd);
  return ok ? seconds / kTransactions : 0;
}

// Seconds of one plain round trip the size of a live update.
double RoundTrip() {
  Indexing::IdxLiveUpdateReq request = Update("db");
  std::vector<WQMessageBase*> requests(kTransactions, &request);
  const double seconds = Exchange("BenchEcho", requests);
  return seconds > 0 ? seconds / kTransactions : 0;
}

// Writes <dbDir>/<folder>/transactions.al: its header and the live updates
// of db numbered first..last, as the log manager stores them.
bool StoreFolder(const std::string& dbDir, const std::string& db, int64_t folder, int64_t first,
                 int64_t last) {
  const std::string dir = dbDir + "/" + std::to_string(folder);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  CZuFile file;
  CZuError err = ec ? FXErrorUtil::ErrorErrNo(FX_HERE, ec.value(), "%s cannot be made", dir.c_str())
                    : file.Open(dir + "/transactions.al", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err.IsError()) return Fail("transaction folder", err);
  WQMessageBaseFileHandler writer(&file);
  Indexing::LiveUpdateHeader header;
  I2::tx::SetHeaderFolderId(header, folder);
  bool ok = writer.AddObjectToFile(header) == 0;
  Indexing::IdxLiveUpdateReq update = Update(db);
  for (int64_t id = first; id <= last && ok; ++id) {
    I2::tx::SetTransactionId(update, id);
    ok = writer.AddObjectToFile(update) == 0;
  }
  ok = ok && !file.Flush().IsError();
  if (!ok) std::fprintf(stderr, "%s: could not store transactions in %s\n", kBench, dir.c_str());
  return ok;
}

// Writes the properties of dbDir: its current folder and last id.
bool StoreProperties(const std::string& dbDir, int64_t folder, int64_t last) {
  Indexing::LiveLogsProps props;
  I2::tx::SetPropsFolderId(props, folder);
  I2::tx::SetPropsLastId(props, last);
  std::string text;
  std::ofstream out(dbDir + "/.liveLogProps", std::ios::trunc);
  const bool ok = props.serialize(text, false) == 0 && (out << text).flush().good();
  if (!ok) std::fprintf(stderr, "%s: could not store the properties of %s\n", kBench, dbDir.c_str());
  return ok;
}

// Writes transactions 1..kReplayed of db as its live logs: one folder and
// the properties, as the log manager keeps them.
bool StoreForReplay(const std::string& db) {
  std::string liveLogs;
  CZuError err = I2::IndexDirManager::Instance()->GetLiveLogsDir(kClient, liveLogs);
  if (err.IsError()) return Fail("live-logs folder", err);
  const std::string dir = liveLogs + "/" + kBackupSet + "/" + db;
  return StoreFolder(dir, db, 1, 1, kReplayed) && StoreProperties(dir, 1, kReplayed);
}

// Transactions replayed per second, from the request to the up-to-date
// notice after the last one.
double Replay(const std::string& db) {
  constexpr uint32_t kTag = Indexing::FetchLogsAndPushReq::kTag;
  Indexing::FetchLogsAndPushReq request;
  request.setstring(1, 1, db, kTag, 0x2e8c29);
  request.setstring(5, 11, kBackupSet, kTag, 0x4818a1);
  request.setint64(2, 5, 1, kTag, 0x6fa717);
  request.setint64(12, 27, 1, kTag, 0x77fb0d);
  request.setint64(13, 28, 0, kTag, 0x2c5c73);
  request.setstring(8, 17, kClient, kTag, 0xb304f6);
  CTxNetwork session;
  CZuError err = session.Connect(kClient, "LogManager", 60);
  const Clock::time_point began = Clock::now();
  bool timedOut = false;
  if (!err.IsError()) err = session.SendXMLMessage(&request, 0, 60, timedOut);
  static_cast<void>(session.Disconnect());
  if (err.IsError()) {
    Fail("replay request", err);
    return 0;
  }
  JournalWatch watch(db, kReplayed);
  if (!benchsupport::WaitFor([&] { return watch.CaughtUp(); }, std::chrono::seconds(600))) {
    std::fprintf(stderr, "%s: the replay of %s did not end\n", kBench, db.c_str());
    return 0;
  }
  return kReplayed / benchsupport::Seconds(began);
}

// The loader's figures (milliseconds, medians of the rounds); false when a
// round failed.
struct LoaderFigures {
  double start = 0;
  double fromFirst = 0;
  double fromNewest = 0;
  double handOutAll = 0;
};

// Lays kLoaderFolders folders of kLoaderPerFolder transactions under
// liveRoot, then times the loader's rounds on them.
bool Loader(const std::string& liveRoot, LoaderFigures& figures) {
  const std::string dbDir = liveRoot + "/" + kBackupSet + "/" + kLoaderDb;
  constexpr int64_t kLast = int64_t{kLoaderFolders} * kLoaderPerFolder;
  constexpr int64_t kNewest = kLast - kLoaderPerFolder + 1;
  for (int64_t folder = 1; folder <= kLast; folder += kLoaderPerFolder)
    if (!StoreFolder(dbDir, kLoaderDb, folder, folder, folder + kLoaderPerFolder - 1)) return false;
  if (!StoreProperties(dbDir, kNewest, kLast)) return false;

  I2::TransactionUpdaterMem updater;
  I2::TransactionHandlerServices services;
  services.updater = &updater;
  services.clientName = kClient;
  std::vector<double> start, fromFirst, fromNewest, handOutAll;
  for (int round = 0; round < kLoaderRounds; ++round) {
    I2::DBTransactionHandler handler(I2::db_id_t(kBackupSet, kLoaderDb), liveRoot, services);
    const Clock::time_point started = Clock::now();
    CZuError err = handler.InitHandler();
    start.push_back(benchsupport::Seconds(started) * 1000);
    if (err.IsError()) return Fail("loader initialisation", err);
    // A load, timed; its read-ahead dropped after it.
    const auto load = [&](int64_t from, std::vector<double>& times) {
      const Clock::time_point began = Clock::now();
      err = handler.LoadTransactions(from, 0);
      times.push_back(benchsupport::Seconds(began) * 1000);
      handler.DropReadAhead();
      return err.IsError() ? Fail("load", err) : true;
    };
    if (!load(1, fromFirst) || !load(kNewest, fromNewest)) return false;
    int64_t want = 1;
    const Clock::time_point began = Clock::now();
    for (bool upToDate = false; !err.IsError();) {
      std::unique_ptr<Indexing::IdxLiveUpdateReq> next;
      err = handler.GetTransaction(want, next, upToDate);
      if (err.IsError() || upToDate) break;
      if (next == nullptr || I2::tx::TransactionId(*next) != want)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "transaction %lld not handed out",
                                      static_cast<long long>(want));
      ++want;
    }
    handOutAll.push_back(benchsupport::Seconds(began) * 1000);
    if (!err.IsError() && want != kLast + 1)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "up to date after %lld", static_cast<long long>(want - 1));
    if (err.IsError()) return Fail("hand-out", err);
    std::printf("loader round %d: start %.1f ms, from 1 %.2f ms, from the newest %.2f ms, all handed out %.1f ms\n",
                round + 1, start.back(), fromFirst.back(), fromNewest.back(), handOutAll.back());
  }
  figures.start = benchsupport::Median(start);
  figures.fromFirst = benchsupport::Median(fromFirst);
  figures.fromNewest = benchsupport::Median(fromNewest);
  figures.handOutAll = benchsupport::Median(handOutAll);
  return true;
}

int Run(const std::string& root) {
  if (!benchsupport::SetUpSite(kBench, root, kClient,
                               {{"OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY}}, {kClient}))
    return 1;
  CZuError err = I2::IndexDirManager::Instance()->Initialize(kClient, 1);
  if (err.IsError()) {
    Fail("index cache", err);
    return 1;
  }
  EchoServer echo;
  err = echo.Start();
  if (err.IsError()) {
    Fail("echo server", err);
    return 1;
  }
  ApplyingServer applying;
  err = applying.Start();
  if (err.IsError()) {
    Fail("applying server", err);
    return 1;
  }
  LoaderFigures loader;
  if (!Loader(root + "/loader-live", loader)) return 1;
  for (int round = 0; round < kReplayRounds; ++round)
    if (!StoreForReplay(ReplayDb(round))) return 1;
  benchsupport::Peer indexServer, host;
  if (!indexServer.Start({LM_SIM_INDEX_SERVER, "--site", root, "--client", kClient, "--serve",
                          std::string(kBackupSet) + ":*", "--empty"},
                         kClient, "IndexServer-1") ||
      !host.Start({LM_HOST_PROGRAM, "--site", root, "--client", kClient, "--service", "LogManager_1"},
                  kClient, "LogManager"))
    return 1;

  benchsupport::Figures figures;
  std::vector<double> fsyncRates, tripRates, answerRates;
  for (int round = 0; round < kRounds; ++round) {
    double answered = 0;
    const double ours = LiveUpdates(round, answered);
    const double fsyncCost = DurableWrites(root);
    const double tripCost = RoundTrip();
    const double baseline = fsyncCost > 0 && tripCost > 0 ? 1.0 / (fsyncCost + tripCost) : 0;
    std::printf(
        "round %d: %.0f live updates/s (answered %.0f/s), baseline %.0f/s (fsync %.0f/s, round trips "
        "%.0f/s)\n",
        round + 1, ours, answered, baseline, fsyncCost > 0 ? 1 / fsyncCost : 0,
        tripCost > 0 ? 1 / tripCost : 0);
    figures.ours.push_back(ours);
    figures.baseline.push_back(baseline);
    fsyncRates.push_back(fsyncCost > 0 ? 1 / fsyncCost : 0);
    tripRates.push_back(tripCost > 0 ? 1 / tripCost : 0);
    answerRates.push_back(answered);
  }
  PrintFigure("live_updates_per_s", figures.Ours(), 0);
  PrintFigure("live_answers_per_s", benchsupport::Median(answerRates), 0);
  PrintFigure("baseline_durable_writes_per_s", benchsupport::Median(fsyncRates), 0);
  PrintFigure("baseline_round_trips_per_s", benchsupport::Median(tripRates), 0);
  PrintFigure("baseline_per_s", figures.Baseline(), 0);
  PrintFigure("live_update_vs_baseline", figures.Ratio(), 2);

  // The transactions as they were stored and are replayed.
  std::vector<Indexing::IdxLiveUpdateReq> replayed(kReplayed, Update(ReplayDb(0)));
  std::vector<WQMessageBase*> trips;
  for (int id = 1; id <= kReplayed; ++id) {
    I2::tx::SetTransactionId(replayed[id - 1], id);
    trips.push_back(&replayed[id - 1]);
  }
  benchsupport::Figures replays;
  double hostCpu = 0, indexServerCpu = 0;
  for (int round = 0; round < kReplayRounds; ++round) {
    const double hostBefore = host.CpuMicros(), indexServerBefore = indexServer.CpuMicros();
    const double replayRate = Replay(ReplayDb(round));
    hostCpu += host.CpuMicros() - hostBefore;
    indexServerCpu += indexServer.CpuMicros() - indexServerBefore;
    const double tripSeconds = Exchange("BenchApply", trips);
    const double tripRate = tripSeconds > 0 ? kReplayed / tripSeconds : 0;
    std::printf("replay round %d: %.0f transactions/s, baseline %.0f/s\n", round + 1, replayRate,
                tripRate);
    replays.ours.push_back(replayRate);
    replays.baseline.push_back(tripRate);
  }
  const double bareSeconds = Exchange("BenchEcho", trips);
  PrintFigure("bare_round_trips_per_s", bareSeconds > 0 ? kReplayed / bareSeconds : 0, 0);
  PrintFigure("host_cpu_us_per_replayed", hostCpu / (kReplayRounds * kReplayed), 1);
  PrintFigure("index_server_cpu_us_per_replayed", indexServerCpu / (kReplayRounds * kReplayed), 1);
  PrintFigure("replay_per_s", replays.Ours(), 0);
  PrintFigure("session_round_trips_per_s", replays.Baseline(), 0);
  PrintFigure("host_peak_rss_mib", host.PeakRssMib(), 1);
  PrintFigure("start_ms", loader.start, 1);
  PrintFigure("load_from_1_ms", loader.fromFirst, 2);
  PrintFigure("load_from_newest_ms", loader.fromNewest, 2);
  PrintFigure("hand_out_all_ms", loader.handOutAll, 1);
  PrintFigure("replay_vs_baseline", replays.Ratio(), 2);
  return figures.Ours() > 0 && figures.Baseline() > 0 && replays.Ours() > 0 &&
                 replays.Baseline() > 0
             ? 0
             : 1;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  benchsupport::TempSite site("lmbench-transactions");
  if (site.Root().empty()) return 1;
  return Run(site.Root());
}
