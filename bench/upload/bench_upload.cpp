// Throughput of the upload queues on one machine of a temporary site, over
// loopback, with 10,000 action logs of 16 KiB:
//   baseline: the files put one after another on one session with the
//             network layer's plain file put (the receiver stores each);
//   remote:   the same files through upload queues to the receiving log
//             manager (announcement, answer, file put per file), as one
//             stream and as four streams of 2,500;
//   playback: the same files through local upload queues (four streams) to
//             the simulated index server, until it has recorded every
//             playback request.
// The receiver is this program run again with --receiver. Real time; each
// figure is the best of kRounds runs. The last two lines are
// upload_remote_vs_baseline (one stream against the baseline loop) and
// playback_requests_per_s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_peer.h"
#include "bench_receiver.h"
#include "bench_site.h"
#include "common/connection_param.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "network/endpoints.h"
#include "network/filexfer_request.h"
#include "network/tx_network.h"
#include "shipping/uploads_handler.h"

namespace {

using benchsupport::Best;
using benchsupport::Clock;
using benchsupport::PrintFigure;
using benchsupport::Ratio;
using benchsupport::Seconds;

constexpr char kBench[] = "bench_upload";
constexpr int kFiles = 10000;
constexpr size_t kFileBytes = 16 * 1024;
constexpr int kStreams = 4;
constexpr int kRounds = 3;
constexpr char kClient[] = "client1";
constexpr char kRemote[] = "remote1";
constexpr char kBackupSet[] = "benchset";

bool Fail(const char* what, const CZuError& err) { return benchsupport::Fail(kBench, what, err); }

// A rate of 0 marks a failed run.
double FailedRun(const char* what, const CZuError& err) {
  Fail(what, err);
  return 0;
}

int RunReceiver(const std::string& site, const std::string& client, const std::string& store) {
  benchsupport::TermWait stop;
  PlatformSite::Set(site, client);
  benchupload::BenchReceiver receiver(store);
  CZuError err = receiver.Start(client);
  if (err.IsError()) {
    Fail("receiver", err);
    return 1;
  }
  stop.Wait();
  receiver.Stop();
  return 0;
}

class Bench {
 public:
  explicit Bench(std::string root) : root_(std::move(root)), source_(root_ + "/source") {}

  bool Prepare() {
    std::filesystem::create_directories(source_);
    std::mt19937_64 random(42);
    std::string data(kFileBytes, '\0');
    for (int i = 0; i < kFiles; ++i) {
      for (char& c : data) c = static_cast<char>(random());
      std::ofstream(source_ + "/" + Name(i), std::ios::binary) << data;
    }
    CZuError err = I2::IndexDirManager::Instance()->Initialize("", 1);
    if (err.IsError()) return Fail("index cache", err);
    err = handler_.Initialize(I2::Utils::QuitFlagChecker_t(&quit_));
    if (err.IsError()) return Fail("upload handler", err);
    return true;
  }

  void Stop() {
    quit_.store(true);
    static_cast<void>(handler_.HandleSvcShutDown());
  }

  // Files per second of the plain put loop on one session.
  double Baseline(int round) {
    CTxNetwork session;
    CZuError err = session.Connect(kRemote, "LogManager", 60);
    if (err.IsError()) return FailedRun("connect", err);
    Indexing::TransferStatusReq start;
    start.setint64(1, 1, kFiles, Indexing::TransferStatusReq::kTag, 0x26e28);
    bool timedOut = false;
    const Clock::time_point began = Clock::now();
    err = session.SendXMLMessage(&start, 0, 60, timedOut);
    for (int i = 0; i < kFiles && !err.IsError(); ++i) {
      txsFilexferRequest record;
      std::snprintf(record.fileName, sizeof(record.fileName), "%s", Name(i).c_str());
      std::snprintf(record.destPath, sizeof(record.destPath), "baseline%d", round);
      record.option1 = 1;
      record.transferOption = 16;
      err = session.PutFileRequest(source_, record, 600, timedOut);
    }
    if (err.IsError()) return FailedRun("baseline put", err);
    const double rate = kFiles / Seconds(began);
    static_cast<void>(session.Disconnect());
    return rate;
  }

  // Files per second through `streams` upload queues to the receiver, or to
  // the local index server (playback) until it recorded every request.
  double Queues(int streams, bool playback, const std::string& tag) {
    std::vector<I2::UploadHandle_t> handles;
    for (int s = 0; s < streams; ++s) {
      const std::string stream = tag + "_" + std::to_string(s);
      I2::ConnectionParam connection =
          playback ? I2::ConnectionParam(kClient, "LogManager", kClient, kClient)
                   : I2::ConnectionParam(kRemote, "LogManager", kClient, kRemote);
      Indexing::StreamInfo info = Stream(stream);
      std::vector<App::IdxDbEngineType> engineTypes;
      I2::UploadHandle_t handle = 0;
      CZuError err = handler_.InitializeUploadQ(connection, info, source_,
                                                playback ? source_ : "/dest/" + stream, false, 0,
                                                handle, engineTypes);
      if (err.IsError()) return FailedRun("queue", err);
      handles.push_back(handle);
    }
    const size_t playedBefore = JournalLines();
    const Clock::time_point began = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
      CZuError err = handler_.UploadFile(handles[static_cast<size_t>(i % streams)],
                                         Indexing::LOG_FILE_TYPE_INDEX_LOG, Name(i));
      if (err.IsError()) return FailedRun("append", err);
    }
    for (I2::UploadHandle_t handle : handles) {
      if (handler_.MarkComplete(handle).IsError()) return 0;
    }
    // A fine poll: the wait ends the timed span.
    const bool done = benchsupport::WaitFor(
        [&] {
          return handler_.QueueCount() == 0 &&
                 (!playback || JournalLines() >= playedBefore + kFiles);
        },
        std::chrono::seconds(600), std::chrono::microseconds(500));
    if (!done) {
      std::fprintf(stderr, "%s: %s did not finish\n", kBench, tag.c_str());
      return 0;
    }
    return kFiles / Seconds(began);
  }

 private:
  static std::string Name(int i) { return "log" + std::to_string(i) + ".al"; }

  static Indexing::StreamInfo Stream(const std::string& name) {
    constexpr uint32_t tag = Indexing::StreamInfo::kTag;
    Indexing::StreamInfo info;
    info.setint64(1, 1, 1, tag, 0x9a9b8);
    info.setstring(6, 9, kBackupSet, tag, 0xe8cdc9);
    info.setstring(8, 14, name, tag, 0xbf78bb);
    info.setint64(10, 19, 1, tag, 0xabf829);
    info.setstring(11, 20, kClient, tag, 0xb304f6);
    IdxMetadata::IdxDbInfo db;
    db.setstring(1, 1, "db", IdxMetadata::IdxDbInfo::kTag, 0x74597c);
    info.setObjectAccessor(db, 7, 13, tag, 0x2c764c);
    return info;
  }

  size_t JournalLines() const {
    std::ifstream in(root_ + "/machines/" + kClient + "/IndexServer/playback.log");
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>(), '\n'));
  }

  const std::string root_;
  const std::string source_;
  std::atomic<bool> quit_{false};
  I2::UploadsHandler handler_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--receiver") return RunReceiver(argv[2], argv[3], argv[4]);

  benchsupport::TempSite site("lmbench_upload");
  const std::string& root = site.Root();
  benchsupport::Peer receiver;
  benchsupport::Peer indexServer;
  Bench bench(root);
  std::vector<double> baseline, oneStream, streams, playback;
  if (!benchsupport::SetUpSite(kBench, root, kClient, {}, {kClient, kRemote}) ||
      !receiver.Start({benchsupport::SelfPath(), "--receiver", root, kRemote, root + "/store"},
                      kRemote, "LogManager") ||
      !indexServer.Start({LM_SIM_INDEX_SERVER, "--site", root, "--client", kClient, "--serve",
                          std::string(kBackupSet) + ":db"},
                         kClient, "IndexServer-1") ||
      !bench.Prepare()) {
    return 1;
  }
  for (int round = 0; round < kRounds; ++round) {
    baseline.push_back(bench.Baseline(round));
    oneStream.push_back(bench.Queues(1, false, "one" + std::to_string(round)));
    streams.push_back(bench.Queues(kStreams, false, "four" + std::to_string(round)));
    playback.push_back(bench.Queues(kStreams, true, "play" + std::to_string(round)));
  }
  bench.Stop();
  std::printf("files=%d file_bytes=%zu rounds=%d (best round counts)\n", kFiles, kFileBytes,
              kRounds);
  const std::string streamsRate = "upload_remote_" + std::to_string(kStreams) + "_streams";
  PrintFigure("baseline_put_loop_files_per_s", Best(baseline), 0);
  PrintFigure("upload_remote_one_stream_files_per_s", Best(oneStream), 0);
  PrintFigure((streamsRate + "_files_per_s").c_str(), Best(streams), 0);
  PrintFigure((streamsRate + "_vs_baseline").c_str(), Ratio(Best(streams), Best(baseline)), 2);
  PrintFigure("upload_remote_vs_baseline", Ratio(Best(oneStream), Best(baseline)), 2);
  PrintFigure("playback_requests_per_s", Best(playback), 0);
  return 0;
}
