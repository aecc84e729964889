// bench_collect: a 64 MiB index database folder (256 files, half text that
// compresses, half random bytes) collected through lm-host of machine
// "benchA" by this program playing the requester "benchB": request, 7z
// archive at level 3, response, file transfer into B's folder. Baseline in
// the same run, rounds alternating: the 7z program (`7zz a -t7z -mx=3
// -mmt=1`) on the same folder, plus the session layer's plain file put of
// that archive from a peer (this program run again as "benchC").
//   bench_collect              the benchmark
//   bench_collect --peer R F   the peer: machine "benchC" of the site R, which
//                              puts file F into the folder a message names
// Figures: collect_mb_per_s, baseline_mb_per_s, archive_size_ratio (ours
// over the 7z program's), host_peak_rss_mib, collect_vs_baseline.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "appmgr/platform_settings.h"
#include "bench_figures.h"
#include "bench_peer.h"
#include "bench_site.h"
#include "foundation/site.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::Figures;
using benchsupport::PrintFigure;
using benchsupport::Seconds;

// Makes a database folder on machine benchA and times two ways of getting it as an archive into
// benchB's folder: a request to lm-host, and the 7zz program followed by a file put from a second
// process. That process is this same executable started with --peer, which sends a file whenever a
// message asks for one. Both ways end in ReceiveInto, so the receiving work is the same for each.
// Their functions return the archive's size or -1, and a value that is not positive ends the
// rounds before figures are printed.
constexpr char kBench[] = "bench_collect";
constexpr int kFiles = 256;
constexpr size_t kFileBytes = 256 * 1024;
constexpr int kRounds = 3;
constexpr int kLimitSec = 600;
constexpr uint32_t kReqTag = Indexing::CollectIdxDatabaseReq::kTag;

// Writes 128 text files and 128 random ones, alternating. The fixed seed gives the same bytes in
// every run, which keeps archive sizes comparable between runs.
void MakeDatabase(const std::string& dir) {
  fs::create_directories(dir);
  std::mt19937_64 random(42);
  const char* words[] = {"index ", "record ", "database ", "job ", "stream ", "log ", "entry "};
  for (int i = 0; i < kFiles; ++i) {
    std::string data;
    data.reserve(kFileBytes);
    if (i % 2 == 0) {
      while (data.size() < kFileBytes) {
        data += words[random() % 7];
        data += std::to_string(random() % 1000);
        data += '\n';
      }
      // The last record usually runs past the limit; cutting it makes each text file exactly as
      // long as a random one.
      data.resize(kFileBytes);
    } else {
      data.resize(kFileBytes);
      // 256 KiB is a multiple of 8, so 32,768 draws fill the file with no tail left over.
      for (size_t j = 0; j + 8 <= kFileBytes; j += 8) {
        const uint64_t value = random();
        std::memcpy(&data[j], &value, 8);
      }
    }
    std::ofstream(dir + "/file" + std::to_string(i), std::ios::binary) << data;
  }
}

// Receives the next file of session into dir; its size, or -1.
int64_t ReceiveInto(CTxNetwork& session, const std::string& dir) {
  // The sender speaks first: its upload request fills the record, the record gets our folder as
  // destination, and the accepting response then lets the file come in.
  txsFilexferRequest record;
  bool timedOut = false;
  if (I2::Utils::ReceiveIndexUploadRequest(&session, record, kLimitSec).IsError()) return -1;
  // Clearing the whole field removes the sender's path and also ends the new one, since memcpy
  // adds no terminator. dir must therefore be shorter than destPath.
  std::memset(record.destPath, 0, sizeof(record.destPath));
  std::memcpy(record.destPath, dir.data(), dir.size());
  if (session.PutFileResponse(true, record, "", kLimitSec, timedOut).IsError()) return -1;
  struct stat st {};
  const std::string path = dir + "/" + record.fileName;
  if (stat(path.c_str(), &st) != 0) return -1;
  const int64_t size = st.st_size;
  // The size is already saved, and removing the file means the next call cannot measure one left
  // from an earlier round.
  fs::remove(path);
  return size;
}

// One collection of the database: the archive's size, or -1.
int64_t Collect(const std::string& into) {
  // Request, response and file all travel over this one session, so it stays connected until
  // ReceiveInto is done. Connecting and disconnecting are part of the time Bench measures, as they
  // are in Baseline.
  CTxNetwork session;
  if (session.Connect("benchA", "LogManager", 60).IsError()) return -1;
  Indexing::CollectIdxDatabaseReq request;
  request.setstring(1, 1, "benchA", kReqTag, 0xb304f6);
  // db1 here and bs1 below name the last two folders of the source path in Bench; change them
  // together.
  request.setstring(2, 5, "db1", kReqTag, 0x9f6a84);
  request.setstring(3, 9, "bs1", kReqTag, 0xe8cdc9);
  request.setstring(4, 13, "/incoming", kReqTag, 0xef6553);
  request.setint64(17, 17, 0, kReqTag, 0x368f3a);
  bool timedOut = false;
  WQMessageBase* got = nullptr;
  if (session.SendXMLMessage(&request, 0, kLimitSec, timedOut).IsError() ||
      session.ReceiveXMLMessage(nullptr, got, nullptr, 0, kLimitSec, timedOut).IsError())
    return -1;
  // Takes ownership of the received message, so that each return below frees it.
  std::unique_ptr<WQMessageBase> response(got);
  // A collection counts as failed when another type of message comes back or when member 1 of the
  // response is set; no file is awaited then.
  if (response->getTagID() != Indexing::CollectIdxDatabaseResp::kTag ||
      response->isSet(1, Indexing::CollectIdxDatabaseResp::kTag, 0xc4d208)) {
    std::fprintf(stderr, "%s: collection failed: %s\n", kBench, response->AsString().c_str());
    return -1;
  }
  const int64_t size = ReceiveInto(session, into);
  (void)session.Disconnect();
  return size;
}

// The baseline: the 7z program, then the archive put by the peer.
int64_t Baseline(const std::string& source, const std::string& work, const std::string& into) {
  const std::string archive = work + "/db1.7z";
  // The 7zz command "a" updates an archive that is already there, so the old one goes first and
  // each round compresses from nothing.
  fs::remove(archive);
  // Changing to the parent folder stores the entries under db1/ instead of the full path.
  const std::string command = "cd '" + fs::path(source).parent_path().string() +
                              "' && 7zz a -t7z -mx=3 -mmt=1 '" + archive + "' db1 >/dev/null";
  if (std::system(command.c_str()) != 0) return -1;
  CTxNetwork session;
  if (session.Connect("benchC", "Putter", 60).IsError()) return -1;
  // The Ack only carries the name of the wanted file, in the member the peer's handler reads. No
  // message comes back: the peer answers with the file transfer itself.
  Common::Ack ask;
  ask.setstring(2, 2, "db1.7z", Common::Ack::kTag, 0x9044d4);
  bool timedOut = false;
  if (session.SendXMLMessage(&ask, 0, kLimitSec, timedOut).IsError()) return -1;
  const int64_t size = ReceiveInto(session, into);
  (void)session.Disconnect();
  return size;
}

// Runs as machine benchC until told to terminate. work is the folder to send from, and the file's
// name comes with each message, so Baseline can replace the archive between rounds while this
// process keeps running.
int PeerMain(const std::string& root, const std::string& work) {
  benchsupport::TermWait stop;
  PlatformSite::Set(root, "benchC");
  ApplyPlatformSettings("BenchPeer");
  CTxNetworkServer server([work](int, CTxNetworkServer* s, int64_t handle, WQMessageBase* message) {
    CTxNetwork* session = nullptr;
    if (message->getTagID() == Common::Ack::kTag && !s->AcquireSession(handle, &session).IsError()) {
      const std::string name = message->getstring(2, 2, Common::Ack::kTag, 0x9044d4);
      txsFilexferRequest record;
      std::memcpy(record.fileName, name.data(), std::min<size_t>(name.size(), 1000));
      // The destination only fills the field; ReceiveInto overwrites it with the requester's own
      // folder.
      std::memcpy(record.destPath, "/incoming", 9);
      record.option1 = 1;
      record.transferOption = 1;
      bool timedOut = false;
      CZuError err = session->PutFileRequest(work, record, kLimitSec, timedOut);
      if (err.IsError()) std::fprintf(stderr, "peer: %s\n", err.AsString().c_str());
      (void)s->ReleaseSession(handle);
    }
    s->CleanXmlBuffer(message);
  });
  if (server.Start("benchC", "Putter").IsError()) return 1;
  stop.Wait();
  server.Stop();
  return 0;
}

int Bench() {
  benchsupport::TempSite site("lmbench-collect");
  const std::string root = site.Root();
  // The requester plays the site's central server machine, which may ask
  // for a collection.
  const std::vector<benchsupport::RegistryValue> values = {{"Platform", "DebugLevel", "0"},
                                                           {"CentralServer", "HostName", "benchB"}};
  const std::vector<std::string> machines = {"benchA", "benchB", "benchC"};
  if (root.empty() || !benchsupport::SetUpSite(kBench, root, "benchB", values, machines)) return 1;
  // The folder lies in benchA's part of the site, where its lm-host serves it, and is filled
  // before that host starts.
  const std::string source = root + "/machines/benchA/IndexCache/IdxDb/1/bs1/db1";
  const std::string work = root + "/work";
  const std::string into = root + "/machines/benchB/in";
  MakeDatabase(source);
  fs::create_directories(work);
  fs::create_directories(into);

  benchsupport::Peer host;
  benchsupport::Peer putter;
  const std::vector<std::string> hostArgs = {LM_HOST_PROGRAM, "--site",     root,
                                             "--client",      "benchA",     "--service",
                                             "LogManager_1",  "--library",  LM_SERVICE_LIBRARY};
  const std::vector<std::string> peerArgs = {benchsupport::SelfPath(), "--peer", root, work};
  if (!host.Start(hostArgs, "benchA", "LogManager") ||
      !putter.Start(peerArgs, "benchC", "Putter", false))
    return 1;

  // 256 files of 256 KiB make 64. Both rates are based on this uncompressed size, so a smaller
  // archive does not lower the rate.
  const double megabytes = static_cast<double>(kFiles) * kFileBytes / (1 << 20);
  Figures rates;
  int64_t ours = 0;
  int64_t theirs = 0;
  // One untimed pass of each side comes first; if either fails, the loop below does not run at
  // all.
  bool ok = Collect(into) > 0 && Baseline(source, work, into) > 0;  // warm-up
  for (int round = 0; round < kRounds && ok; ++round) {
    Clock::time_point start = Clock::now();
    ours = Collect(into);
    rates.ours.push_back(megabytes / Seconds(start));
    start = Clock::now();
    theirs = Baseline(source, work, into);
    rates.baseline.push_back(megabytes / Seconds(start));
    // A failed round has already added its rates, but it also ends the loop, and the check below
    // returns before they are used.
    ok = ours > 0 && theirs > 0;
  }
  // Read while the host process is still running, so before Stop.
  const double hostRss = host.PeakRssMib();
  host.Stop();
  putter.Stop();
  if (!ok) {
    std::fprintf(stderr, "%s: a round failed\n", kBench);
    return 1;
  }
  std::printf("collection of %.0f MiB (%d files): %.1f MB/s through lm-host (archive %lld bytes), "
              "%.1f MB/s for 7zz -mx=3 -mmt=1 plus a session file put (archive %lld bytes)\n",
              megabytes, kFiles, rates.Ours(), static_cast<long long>(ours), rates.Baseline(),
              static_cast<long long>(theirs));
  PrintFigure("collect_mb_per_s", rates.Ours(), 1);
  PrintFigure("baseline_mb_per_s", rates.Baseline(), 1);
  // The sizes are those of the last round; the database does not change between rounds.
  PrintFigure("archive_size_ratio", static_cast<double>(ours) / static_cast<double>(theirs), 3);
  PrintFigure("host_peak_rss_mib", hostRss, 1);
  PrintFigure("collect_vs_baseline", rates.Ratio(), 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peer") == 0) return PeerMain(argv[2], argv[3]);
  return Bench();
}
