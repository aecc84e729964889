// NullServer: a session server that answers each request at once in its
// callback, the benchmark's stand-in for a log manager that does only what
// a log manager cannot do without. As the echo (streamRoad false) it
// answers anything with a Common::Ack. On the stream road it answers the
// stream's requests with their acknowledgements and, with the same
// durability and checks as the real one:
//   - admits each log file a log-file request names as the real one does
//     (a regular file, not a link, directly in its stream's log folder,
//     which lies inside the index cache; the folder resolved once and held
//     open) and sends it on for playback to kIndexClient's index server,
//     on one session for every stream (the callbacks run one at a time, so
//     a stream's logs reach it in order);
//   - at a commit while the stream's logs are not yet confirmed, holds the
//     job durably: one record per job in the held-work form, in a folder of
//     its own ("NullLmHeldJobLogs") beside the real one's;
//   - at a stream's end, has the index server confirm what the session
//     carried (a close notice answered; the next log makes a new session),
//     and removes the job's record once its last stream ended confirmed.
// A failed send, refused log or failed confirmation is printed; the
// benchmark's count of played logs then tells.
//
// Threads: Start and Stop from one thread; the callbacks run one at a time
// on the server's readers, so the stream state below is theirs alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "shipping/log_file_admission.h"

namespace benchstream {

class NullServer {
 public:
  // indexClient: the machine whose index server plays the logs back (and
  // whose index cache holds them); used on the stream road only.
  NullServer(bool streamRoad, std::string indexClient);
  NullServer(const NullServer&) = delete;
  NullServer& operator=(const NullServer&) = delete;

  CZuError Start(const std::string& client, const std::string& service);
  void Stop();

 private:
  // A stream's log folder: resolved and held open at its first log.
  struct Folder {
    std::string resolved;
    I2::HeldFolder held;
  };
  // What a producer's session (one stream) has done.
  struct Stream {
    uint64_t jobId = 0;
    std::vector<std::string> jobLines;  // the job's held record, as the real one writes it
    bool unconfirmed = false;           // logs sent since the last confirmation
    std::map<std::string, Folder> folders;
  };
  // A job's streams still running and its held record, if any.
  struct Job {
    std::set<int64_t> streams;
    std::string record;
  };

  void OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase* message);
  void Answer(CTxNetworkServer* server, int64_t handle, const WQMessageBase* message);
  std::unique_ptr<WQMessageBase> AnswerTo(uint32_t tag) const;
  void Begin(int64_t handle, WQMessageBase& request);
  void PlayBack(int64_t handle, WQMessageBase& logFileRequest);
  void Hold(int64_t handle);
  void End(int64_t handle);
  // Has the index server confirm what the session carried; every stream's
  // logs sent so far then count as confirmed.
  void Confirm();
  // The log folder of a path admitted as the real log manager admits it;
  // false (printed) when refused.
  bool Admit(Stream& stream, const std::string& path, std::string& name);

  const bool streamRoad_;
  const std::string indexClient_;
  // The playback session and the stream state: the callbacks' only.
  std::unique_ptr<CTxNetwork> indexServer_;
  std::map<int64_t, Stream> streams_;
  std::map<uint64_t, Job> jobs_;
  CTxNetworkServer server_;
};

}  // namespace benchstream
