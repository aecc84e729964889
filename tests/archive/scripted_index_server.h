// ScriptedIndexServer: an index server inside the test process for engine
// type 1: it listens as (client, "IndexServer-1"), keeps every request it
// receives (with the clock time it arrived and the session it came on), and
// answers each with the next run of messages of its script (none left:
// silence; CloseAnswer in a run: the session ends there). Close notices are
// answered, and so is every browse's resolve (ResolveIn), which takes no
// run of the script and is not among the requests.
// Threads: any thread; Start and Stop from the test's thread. mu_ is a leaf.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "messages/message_classes.h"
#include "network/tx_network_server.h"
#include "runtime/clock.h"

namespace archivetest {

class ScriptedIndexServer {
 public:
  struct Request {
    WQMessageBase message{0, 0};
    runtime::TimePoint at;
    int64_t session = 0;
  };

  ~ScriptedIndexServer() { Stop(); }

  CZuError Start(const std::string& client);
  void Stop();

  // The next request is answered with these messages, in order.
  void Then(std::vector<WQMessageBase> run);
  // n requests are each answered with run.
  void Then(size_t n, const std::vector<WQMessageBase>& run);

  // Resolves are answered with the request in view (none: the request as
  // sent); withForm false: with no form of the request.
  void ResolveIn(const std::string& view, bool withForm = true);
  // Resolves are left unanswered.
  void ResolveNever();
  size_t Resolves();

  std::vector<Request> Requests();
  std::vector<uint32_t> Tags();
  // The sessions requests came on.
  size_t SessionCount();
  // More than `before` requests came and every scripted answer was sent:
  // what the client waits for now, no script holds.
  bool ScriptSpent(size_t before);

 private:
  void OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase* message);

  std::unique_ptr<CTxNetworkServer> server_;
  std::mutex mu_;  // guards requests_, script_, sessions_ and the resolve's
  std::string resolveView_;
  bool resolveForm_ = true;
  bool resolveSilent_ = false;
  size_t resolves_ = 0;
  std::vector<Request> requests_;
  std::deque<std::vector<WQMessageBase>> script_;
  std::set<int64_t> sessions_;
};

// Answers of an index server.
WQMessageBase BrowseAnswer(int64_t status, int64_t code = 0, const std::string& text = "");
WQMessageBase ValidationAnswer(int64_t code, const std::string& text = "", bool inProgress = false,
                               const std::vector<std::string>& components = {},
                               bool withList = false);
WQMessageBase CommitAnswer(int64_t code, const std::string& text = "");
WQMessageBase LockAnswer(int64_t status, const std::string& reason = "");
WQMessageBase AckAnswer();
// In a run: the server ends the session there (nothing after it is sent).
WQMessageBase CloseAnswer();

}  // namespace archivetest
