// ScriptedRemoteLm: a stand-in for the log manager that receives uploaded
// files, built on the session server. It answers each
// Indexing::TransferFileReq by whether it already holds the file
// (<store>/<stream>/<file>), receives the files it asks for, and records
// every step; a script makes it refuse, drop or hold (hang) announcements.
// Messages of one session are handled in order on a worker of its own pool,
// sessions in parallel.
//
// Events, one text each, in the order they happened (<stream> is the
// database's name for a queue of no stream, see StreamOf):
//   "announce <stream> <file> needed" / "announce <stream> <file> have"
//   "file <stream> <file> <destination the sender gave>"
//   "complete <stream>", "refuse <stream> <file>", "drop <stream> <file>",
//   "hang <stream> <file>"
// They are kept in memory and, when a journal path is given, appended to it
// one line per event (the tests of other processes read it).
// Threads: every member may be called from any thread; Stop from the thread
// that started it. Lock order: mu_ is a leaf.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "network/tx_network_server.h"
#include "runtime/thread_pool.h"

class CTxNetwork;
class WQMessageBase;

namespace shippingtest {

enum class AnswerMode { kNormal, kRefuse, kDrop };

// Answers one Indexing::TransferFileReq on session: refuses it, ends the
// session, or says whether <storeDir>/<stream>/<file> is needed and then
// receives it there. Appends the events it made to events.
void AnswerAnnouncement(CTxNetwork& session, WQMessageBase& request, AnswerMode mode,
                        const std::string& storeDir, const std::string& client,
                        std::vector<std::string>& events);
// The stream name of the nested Indexing::StreamInfo at (ordinal, index);
// for a queue of no stream (a job-commit file's) its database name.
std::string StreamOf(WQMessageBase& message, uint32_t ordinal, uint32_t index);

class ScriptedRemoteLm {
 public:
  struct Script {
    std::string storeDir;  // received files go to <storeDir>/<stream>/<file>
    int refuseFirst = 0;   // answer the first N announcements with an error text
    int dropFirst = 0;     // end the session on the first N announcements
    bool hang = false;     // answer no announcement until EndHang (or Stop)
    // Keep files under <storeDir>/<second>/<third>/<stream>/<file>, so that
    // the components of one stream do not share a folder.
    bool byComponent = false;
  };

  ScriptedRemoteLm(Script script, std::string journalPath);
  ~ScriptedRemoteLm();
  ScriptedRemoteLm(const ScriptedRemoteLm&) = delete;
  ScriptedRemoteLm& operator=(const ScriptedRemoteLm&) = delete;

  // Listens as (client, "LogManager") of the current site.
  CZuError Start(const std::string& client);
  // Ends the hangs, then the server and the workers.
  void Stop();

  std::vector<std::string> Events();
  // Waits (real time, bounded) until an event equals text; false on timeout.
  bool WaitForEvent(const std::string& text, int limitMs = 20000);
  // Changes the script of announcements still to come.
  void SetRefuseFirst(int n);
  // Ends the hang: the announcements held are answered (as they would have
  // been without a script), and so are those to come.
  void EndHang();

  // Lines of a journal written by another process, in order.
  static std::vector<std::string> ReadJournal(const std::string& path);

 private:
  struct Item;
  static void* HandleStatic(void* arg);
  void OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase* message);
  void HandleAnnouncement(CTxNetworkServer* server, int64_t handle, WQMessageBase& request);
  void Record(const std::string& event);

  Script script_;
  const std::string journalPath_;
  std::string client_;
  TxThreadPool pool_;
  std::unique_ptr<CTxNetworkServer> server_;

  std::mutex mu_;  // guards events_, stopping_, the counters in script_
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool stopping_ = false;
};

}  // namespace shippingtest
