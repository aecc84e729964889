// The history RunHistory runs (store_history.h), split by job over three
// files: its steps (store_history.cpp), the readers it interleaves with an
// appender (store_history_readers.cpp) and its checks
// (store_history_check.cpp). Internal to the histories.
// Ownership: a History owns its handlers, the ones a rollover replaced
// among them (kept until the process stops or a check begins, as the
// manager keeps them), and everything under its folder. Threads: the
// caller's, the handler's sync thread beside it. Failures: the first broken
// check, in the outcome.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ev_debug.h"
#include "scripted_updater.h"
#include "store_cut_os.h"
#include "store_files.h"
#include "store_history.h"
#include "store_model.h"
#include "transactions/db_transaction_handler.h"

namespace transactions_test {

class History {
 public:
  History(const std::string& folder, Choices& choices);
  ~History();
  HistoryOutcome Run(int maxSteps);

 private:
  using Handler = I2::DBTransactionHandler;
  using Req = Indexing::IdxLiveUpdateReq;

  // A reader of the hand-out, one call at a time: the delivery asks the
  // current handler (held null), as the manager's asks the handler its
  // lookup gives; a replay drops the queue and loads from its start first,
  // on the handler it began with, which a rollover may replace meanwhile.
  struct Reader {
    Load load;
    Handler* held = nullptr;
    int opening = 0;  // replay calls still to make before its first ask: 2 drop, 1 load
    int64_t want = 0;
    int epoch = 0;
    bool done = false;
    std::vector<std::pair<uint64_t, uint64_t>> logSpans;  // the log's bytes its calls wrote
  };

  // store_history.cpp: the steps.
  void Step();
  void AddedStep(uint32_t kind);
  void FirstStart();
  void LayEarlierRelease();
  void LayLaterLayout(uint32_t family, int64_t a);
  std::unique_ptr<Req> Append(Handler& handler, const std::string& why);
  void AppendAndPush(const std::string& why);
  void Rollover(bool viaManager, const std::string& why);
  void Restart(const std::string& why);
  void Jump();
  void Reset();
  void CutStep();
  void CutStart(bool pastLimit, const std::string& cut);
  void FaultedRollover();
  void HoldFault();
  void Damage();
  void LoseProperties();
  void OlderProperties();
  void SeedFromMedia();
  void LoseFolder();
  void LayLeftover();
  int64_t HighestKnown() const;
  // The numbering of handler started again since it was last seen: a new
  // epoch of the model.
  void Observe(Handler& handler);
  // Acknowledged ids readable in before and gone after (a removal cut part
  // way): lost without a trace.
  void MarkVanished(const Store& before, const Store& after);
  // Whether media can bring acknowledged id back into store: an archived
  // folder holds it, and no folder of that number with its file is there
  // (a restore keeps every file that is). An intact id neither readable in
  // store nor so is lost without a trace.
  bool OnMedia(int64_t id, const Acked& acked, const Store& store) const;
  // Whether media holds acknowledged id once its folder is gone; if so it
  // is marked as kept on media alone.
  bool KeptOnMedia(int64_t id, Acked& acked) const;
  void SettleMedia(const Store& store);
  // In folder, each damaged stretch stands for its count of ids: the
  // lowest hit acknowledged ids whose records lie in it keep their trace,
  // the rest have none; a torn end keeps none.
  void CountStretches(const FolderFile& folder);
  // What a refusal of what says when the calls failed since before do not
  // excuse it ("" when they do): a call other than a removal failed, or a
  // stop ended the process.
  std::string Refusal(const StoreCutOs::Failures& before, const std::string& what,
                      const CZuError& err) const;

  // store_history_readers.cpp: readers interleaved with an appender and a
  // rollover at call granularity.
  void Interleave();
  void ReaderCall(Reader& reader, bool draining);
  Reader NewReader(const std::string& who, int64_t from, bool replay);

  // store_history_check.cpp: the oracle.
  void Check(bool full);
  std::vector<int64_t> Candidates(const Store& store, int64_t last) const;
  std::vector<int64_t> Starts(const Store& store, int64_t last);
  Load LoadFrom(Handler& handler, int64_t from, const Store& store, const std::string& who);
  void Judge(const Load& load, const Store& store);
  void CheckStoredOnce(const Store& store);

  std::unique_ptr<Handler> NewHandler();
  // A new handler, started; null when the start failed and nothing
  // excuses it (the history has failed then). up: whether it started.
  std::unique_ptr<Handler> Started(const std::string& phase, bool* up = nullptr);
  std::string LogFrom(uint64_t offset) const;
  uint64_t LogSize() const;
  void Note(const std::string& line) { steps_.push_back(line); }
  void Fail(const std::string& what);

  Choices& choices_;
  const std::string bs_;
  const std::string liveRoot_;
  const std::string dbDir_;
  const bool media_;  // the folder lies in the index cache: media can bring folders back
  ScriptedUpdater central_;
  I2::TransactionHandlerServices services_;
  StoreCutOs os_;
  FXOsOverride seam_;
  const int savedLevel_;
  EvDebugFileInstance logInstance_;
  EvDebug logger_;
  std::unique_ptr<ThLvlEvDebugFileInstance> logRedirect_;
  std::unique_ptr<Handler> handler_;                // null while the process is down
  std::vector<std::unique_ptr<Handler>> replaced_;  // by rollovers, still read
  std::map<const Handler*, uint64_t> renumberingsSeen_;

  Model model_;
  int appends_ = 0;
  // The ids the archived folders hold: their payloads and folders.
  std::map<int64_t, std::pair<std::string, int64_t>> onMedia_;
  std::set<int64_t> archived_;  // folders on media
  bool laid_ = false;           // an earlier release's layout was laid
  bool armed_ = false;          // a cut is armed
  std::string savedProps_;      // an earlier copy of the properties ("" none)
  std::string failure_;
  std::vector<std::string> steps_;
};

}  // namespace transactions_test
