// The readers a store history interleaves with an appender and a rollover
// at call granularity (store_history_run.h), each hand-out judged as a
// load.
#include <algorithm>

#include "store_history_run.h"
#include "transactions/live_update_fields.h"

namespace transactions_test {

namespace {

// Calls of an interleaving before its readers drain, at the most.
constexpr uint32_t kMostCalls = 48;

std::string Summary(const Load& load) {
  std::string text = "  " + load.who + " from " + std::to_string(load.from) + ": ";
  if (load.got.empty())
    text += "nothing";
  else
    text += std::to_string(load.got.front().first) + ".." + std::to_string(load.got.back().first) +
            " (" + std::to_string(load.got.size()) + ")";
  if (load.failed)
    text +=
        ", failed at " + std::to_string(load.failedAt) + (load.excused ? " under the fault" : "");
  if (load.upToDate && !load.failed) text += ", up to date at " + std::to_string(load.to);
  return text;
}

}  // namespace

History::Reader History::NewReader(const std::string& who, int64_t from, bool replay) {
  Reader reader;
  reader.load.who = who;
  reader.load.from = from;
  reader.want = from;
  reader.held = replay ? handler_.get() : nullptr;
  reader.opening = replay ? 2 : 0;
  reader.epoch = model_.epoch;
  return reader;
}

void History::ReaderCall(Reader& reader, bool draining) {
  Handler* handler = reader.held != nullptr ? reader.held : handler_.get();
  if (handler == nullptr) return;
  const uint64_t logAt = LogSize();
  const uint64_t readAt = os_.BytesRead();
  const StoreCutOs::Failures before = os_.Failed();
  const int opening = reader.opening;
  const int64_t asked = reader.want;
  CZuError err;
  std::string nothing;
  // The manager's lookup (the delivery's at each ask, a replay's at its
  // start) starts a handler whose start failed again.
  if (reader.held == nullptr || opening == 2) {
    err = handler->InitHandler();
    Observe(*handler);
  }
  if (!err.IsError() && reader.opening == 2) {
    handler->DropReadAhead();
    --reader.opening;
  } else if (!err.IsError() && reader.opening == 1) {
    err = handler->LoadTransactions(reader.load.from, 0);
    --reader.opening;
  } else if (!err.IsError()) {
    std::unique_ptr<Req> next;
    bool upToDate = false;
    err = handler->GetTransaction(reader.want, next, upToDate);
    if (!err.IsError() && next != nullptr) {
      reader.load.got.emplace_back(I2::tx::TransactionId(*next), PayloadOf(*next));
      reader.want = reader.load.got.back().first + 1;
    } else if (!err.IsError() && upToDate) {
      reader.load.upToDate = true;
      reader.load.to = reader.load.last = handler->GetLatestTransactionId();
      reader.done = draining;
    } else if (!err.IsError()) {
      nothing = "nothing handed out";
    }
  }
  reader.logSpans.emplace_back(logAt, LogSize());
  reader.load.bytesRead += os_.BytesRead() - readAt;
  std::string call = opening == 2   ? "drops the queue"
                     : opening == 1 ? "loads"
                                    : "asks " + std::to_string(asked);
  if (err.IsError())
    call += ": failed: " + err.AsString(kErrorFormatShort);
  else if (!nothing.empty())
    call += ": " + nothing;
  else if (opening == 0)
    call += reader.want != asked ? ", gets " + std::to_string(reader.want - 1) : ": up to date";
  Note("    " + reader.load.who + " " + call);
  if (!err.IsError() && nothing.empty()) return;
  const bool excused = err.IsError() && Refusal(before, "load", err).empty();
  // A reader asks again at its next turn; a replay whose lookup or load
  // failed is over.
  if (excused && !draining && opening == 0) return;
  reader.load.failed = true;
  reader.load.excused = excused;
  reader.load.failedAt = reader.want;
  reader.load.last = handler->GetLatestTransactionId();
  reader.load.error = err.IsError() ? err.AsString() : nothing;
  reader.done = true;
}

// The delivery (from the central server's id + 1, a start of interest or
// up to date), one or two replays and an appender take turns one call at a
// time, as the seed chooses, and a rollover through a new handler may come
// between; then, with any fault lifted, every reader asks until it is up to
// date, and each hand-out is judged up to the last id its handler knew.
void History::Interleave() {
  const Store store = ReadStore(dbDir_);
  const int64_t last = handler_->GetLatestTransactionId();
  // The manager replays from 1 at the lowest.
  std::vector<int64_t> starts = Candidates(store, last);
  starts.insert(starts.end(), {1, std::max<int64_t>(last, 1), last + 1});
  auto pick = [&] { return starts[choices_.Also(static_cast<uint32_t>(starts.size()))]; };
  std::vector<Reader> readers;
  const uint32_t deliveryFrom = choices_.Also(3);
  readers.push_back(NewReader("delivery",
                              deliveryFrom == 0   ? handler_->CommittedTransactionId() + 1
                              : deliveryFrom == 1 ? pick()
                                                  : last + 1,
                              false));
  const uint32_t replays = 1 + choices_.Also(2);
  for (uint32_t i = 0; i < replays; ++i) readers.push_back(NewReader("replay", pick(), true));
  uint32_t appends = choices_.Also(8);
  bool rollover = choices_.Also(3) == 0;
  const uint32_t calls = 8 + choices_.Also(kMostCalls - 8);
  std::string cast;
  for (const Reader& reader : readers)
    cast += ", " + reader.load.who + " from " + std::to_string(reader.load.from);
  Note("readers" + cast + "; " + std::to_string(appends) + " appends" +
       (rollover ? "; a rollover" : "") + "; " + std::to_string(calls) + " calls");

  std::unique_ptr<Req> pending;  // appended, to be queued on pendingOn
  Handler* pendingOn = nullptr;
  auto push = [&] {
    size_t queued = 0;
    pendingOn->PushTransactionToDB(std::move(pending), queued);
    pending.reset();
  };
  for (uint32_t call = 0; call < calls && failure_.empty() && handler_ != nullptr; ++call) {
    std::vector<int> actors;  // -2 the appender, -1 the rollover, else a reader
    if (appends > 0 || pending != nullptr) actors.push_back(-2);
    // The manager appends and queues on one thread, which also rolls over.
    if (rollover && pending == nullptr) actors.push_back(-1);
    for (size_t i = 0; i < readers.size(); ++i)
      if (!readers[i].done) actors.push_back(static_cast<int>(i));
    if (actors.empty()) break;
    const int actor = actors[choices_.Also(static_cast<uint32_t>(actors.size()))];
    if (actor == -2 && pending != nullptr) {
      push();
    } else if (actor == -2) {
      --appends;
      pendingOn = handler_.get();
      pending = Append(*handler_, "  append");
    } else if (actor == -1) {
      rollover = false;
      Rollover(true, "  rollover");
    } else {
      ReaderCall(readers[static_cast<size_t>(actor)], false);
    }
  }
  if (pending != nullptr) push();
  if (!failure_.empty() || handler_ == nullptr) return;
  if (os_.Holding()) {
    os_.Lift();
    Note("  the fault is lifted");
  }
  // A reader asks at most a few times for each id its handler knows.
  std::vector<int64_t> turns(readers.size(), 0);
  for (;;) {
    std::vector<size_t> asking;
    for (size_t i = 0; i < readers.size(); ++i)
      if (!readers[i].done) asking.push_back(i);
    if (asking.empty() || !failure_.empty()) break;
    const size_t i = asking[choices_.Also(static_cast<uint32_t>(asking.size()))];
    const Handler* handler = readers[i].held != nullptr ? readers[i].held : handler_.get();
    if (++turns[i] >
        4 * std::max<int64_t>(0, handler->GetLatestTransactionId() - readers[i].load.from) + 16)
      return Fail("[stalls] " + readers[i].load.who + " from " +
                  std::to_string(readers[i].load.from) + " is not up to date after " +
                  std::to_string(readers[i].load.got.size()) + " handed out, asking " +
                  std::to_string(readers[i].want));
    ReaderCall(readers[i], true);
  }
  const Store after = ReadStore(dbDir_);
  SettleMedia(after);
  const std::string log = LogFrom(0);
  for (Reader& reader : readers) {
    for (const auto& [from, to] : reader.logSpans)
      if (from < to && to <= log.size()) reader.load.log += log.substr(from, to - from);
    Note(Summary(reader.load));
    if (reader.epoch != model_.epoch) {
      Note("  (not judged: the numbering started again)");
      continue;
    }
    Judge(reader.load, after);
  }
}

}  // namespace transactions_test
