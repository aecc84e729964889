// The checks of a store history (store_history_run.h): fresh handlers'
// loads from every start id of interest, judged against the model.
#include <algorithm>
#include <map>

#include "store_history_run.h"
#include "transactions/live_update_fields.h"

namespace transactions_test {

namespace {

// Loads judged per check, at the most.
constexpr size_t kStartsPerCheck = 10;
// A load may read this many times the bytes of the folders it needs, and a
// little more.
constexpr uint64_t kReadsPerNeededByte = 6;
constexpr uint64_t kReadSlack = 8 << 10;
// A load handing out more than this has gone round in circles.
constexpr size_t kMostHandedOut = 100000;

}  // namespace

std::vector<int64_t> History::Candidates(const Store& store, int64_t last) const {
  std::set<int64_t> all = model_.marks;
  for (const FolderFile& f : store.folders) {
    for (const Frame& frame : f.frames) {
      if (!frame.update) continue;
      all.insert(frame.id);
      break;
    }
    for (auto it = f.frames.rbegin(); it != f.frames.rend(); ++it) {
      if (!it->update) continue;
      all.insert(it->id);
      break;
    }
  }
  for (const auto& [id, acked] : model_.acked)
    if (acked.fate != Fate::kIntact) all.insert({id - 1, id, id + 1});
  std::vector<int64_t> rest;
  for (int64_t id : all)
    if (id > 1 && id < last) rest.push_back(id);
  return rest;
}

std::vector<int64_t> History::Starts(const Store& store, int64_t last) {
  std::vector<int64_t> rest = Candidates(store, last);
  std::vector<int64_t> starts = {1, std::max<int64_t>(last, 1), last + 1};
  while (!rest.empty() && starts.size() < kStartsPerCheck) {
    const size_t pick = choices_.Below(static_cast<uint32_t>(rest.size()));
    starts.push_back(rest[pick]);
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

Load History::LoadFrom(Handler& handler, int64_t from, const Store& store, const std::string& who) {
  Load load;
  load.who = who;
  load.from = from;
  load.last = handler.GetLatestTransactionId();
  const uint64_t logAt = LogSize();
  const uint64_t readAt = os_.BytesRead();
  for (int64_t want = from; load.got.size() < kMostHandedOut;) {
    std::unique_ptr<Req> next;
    bool upToDate = false;
    CZuError err = handler.GetTransaction(want, next, upToDate);
    if (err.IsError() || (next == nullptr && !upToDate)) {
      load.failed = true;
      load.failedAt = want;
      load.error = err.IsError() ? err.AsString() : "nothing handed out";
      break;
    }
    if (upToDate) {
      load.upToDate = true;
      break;
    }
    load.got.emplace_back(I2::tx::TransactionId(*next), PayloadOf(*next));
    want = load.got.back().first + 1;
  }
  load.bytesRead = os_.BytesRead() - readAt;
  load.log = LogFrom(logAt);
  load.readBound = kReadsPerNeededByte * store.BytesFrom(from) + kReadSlack;
  // A restore from media on the way brings folders the load then reads.
  if (load.bytesRead > load.readBound)
    load.readBound = std::max(load.readBound,
                              kReadsPerNeededByte * ReadStore(dbDir_).BytesFrom(from) + kReadSlack);
  return load;
}

void History::Judge(const Load& load, const Store& store) {
  const std::string failure = model_.Judge(load, store);
  if (!failure.empty()) Fail(failure);
}

void History::CheckStoredOnce(const Store& store) {
  std::map<int64_t, std::string> seen;
  for (const FolderFile& f : store.folders) {
    for (const Frame& frame : f.frames) {
      if (!frame.update) continue;
      auto [it, fresh] = seen.emplace(frame.id, frame.payload);
      // An id numbered again over a copy on media alone, which came back.
      auto acked = model_.acked.find(frame.id);
      auto known = [&](const std::string& payload) {
        return payload == acked->second.payload || model_.maybe.count(payload) > 0;
      };
      const bool again = acked != model_.acked.end() && acked->second.renumberable &&
                         known(it->second) && known(frame.payload);
      if (!fresh && !again)
        return Fail("[numbered twice] " + std::to_string(frame.id) + " is stored as " + it->second +
                    " and as " + frame.payload + " (folder " + std::to_string(f.folder) + ")");
    }
  }
}

// With no fault held: from each start of interest, fresh handlers; then one
// more append, the appending handler's own loads, and fresh handlers again.
void History::Check(bool full) {
  handler_.reset();
  replaced_.clear();
  if (os_.Holding()) {
    os_.Lift();
    Note("the fault is lifted for the check");
  }
  Note(full ? "final check" : "check");
  Store store = ReadStore(dbDir_);
  SettleMedia(store);
  CheckStoredOnce(store);
  auto probe = Started("check");
  if (probe == nullptr || !failure_.empty()) return;
  std::vector<int64_t> starts = Starts(store, probe->GetLatestTransactionId());
  probe.reset();
  for (int64_t from : starts) {
    auto handler = Started("check");
    if (handler == nullptr) return;
    Judge(LoadFrom(*handler, from, store, "fresh load"), store);
    if (!failure_.empty()) return;
  }
  handler_ = Started("check");
  if (!full || handler_ == nullptr) return;
  AppendAndPush("one more append");
  if (handler_ == nullptr || !failure_.empty()) return;
  store = ReadStore(dbDir_);
  CheckStoredOnce(store);
  starts = Starts(store, handler_->GetLatestTransactionId());
  for (int64_t from : starts) {
    Judge(LoadFrom(*handler_, from, store, "appending handler's load"), store);
    if (!failure_.empty()) return;
  }
  for (int64_t from : starts) {
    auto handler = Started("check after the append");
    if (handler == nullptr) return;
    Judge(LoadFrom(*handler, from, store, "restarted load"), store);
    if (!failure_.empty()) return;
  }
}

}  // namespace transactions_test
