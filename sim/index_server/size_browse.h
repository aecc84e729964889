// The simulated index server's answer to the size browse (a
// databrowse::BrowseRequest whose queries hold one named "BackupSetSize"):
// the size in bytes of the backup set whose subclient has the entity's
// application id, as one type-0 BrowseResponse whose aggregate result holds
// it, then a type-5 one. The size is the disk usage of that backup set's
// index databases on this machine (IdxDb/<engine>/<backup set>): the sum of
// st_blocks x 512 over its regular files, links not followed. A size it
// cannot tell (no such subclient, a backup set name that is not a plain
// name, a failed listing) is answered with a type-3 response, then type 5
// ("unknown"). The control
// file (ops_control.h) can script the size and the answer; index_ops.log
// records "sizebrowse <application id> <size answered | none | other |
// endless | unknown>".
//
// Threads: OnMessage runs on the listeners' callback. Endless answers are
// sent by a thread of their own per browse, which ends when its session
// does or at Stop; mu_ guards the threads' list and the stop flag (a leaf).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.h"

class CTxNetworkServer;
class WQMessageBase;

namespace simidx {

// A databrowse::BrowseResponse of type status; with an error (code, text)
// when status is 3 or text is not empty.
std::unique_ptr<WQMessageBase> BrowseAnswer(int64_t status, int64_t code, const std::string& text);

// Sends each answer on the session of handle, in order; false when a send
// failed (printed) or the session is gone. Nothing to send: true.
bool SendAnswers(CTxNetworkServer* server, int64_t handle,
                 const std::vector<std::unique_ptr<WQMessageBase>>& answers);

// True for a browse request that asks for "BackupSetSize".
bool IsSizeBrowse(WQMessageBase& request);

// Disk usage (bytes) of the regular files below folder, links not
// followed; a missing folder counts 0. A listing that fails is an error.
CZuError DiskUsage(const std::string& folder, int64_t& bytes);

class SizeBrowse {
 public:
  explicit SizeBrowse(std::string client) : client_(std::move(client)) {}
  ~SizeBrowse() { Stop(); }
  SizeBrowse(const SizeBrowse&) = delete;
  SizeBrowse& operator=(const SizeBrowse&) = delete;

  void OnBrowse(CTxNetworkServer* server, int64_t handle, WQMessageBase& request, int engineType);
  // Ends and joins the endless answers' threads.
  void Stop();

 private:
  void Endless(CTxNetworkServer* server, int64_t handle);

  const std::string client_;
  std::mutex mu_;  // guards threads_ and stop_
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

}  // namespace simidx
