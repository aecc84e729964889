// Histories of one live-update database against a model of what was
// acknowledged. A history, chosen step by step by a Choices (a seed, or a
// fuzz input's bytes), drives DBTransactionHandlers and their folders
// through the OS seam (StoreCutOs): appends (each queued as the manager
// queues it), rollovers on the handler or through a new one as the
// manager's rollover makes it, restarts, jumps of the central server's id,
// resets past the numbering limit, cuts at any mutating call (that call
// failed, or the process stopped there), faults that last over a span of
// calls or every call of a kind while the process lives on, damage to any
// file of the store (bytes flipped, zeroed or cut), lost or older
// properties, folders lost (archived to media first, or not), a seed from
// media, and the layouts earlier releases left, as starting points (with
// a cut or damage in the first start over them) and in mid-history. Beside
// an appender, several readers ask for the hand-out one call at a time,
// interleaved as the seed chooses: the delivery, replays (dropping the
// queue and loading from their start first) and a reader of a handler a
// rollover replaced. The model and its judge: store_model.h; the checks,
// run inside the history and at its end from every start id of interest
// before and after one more append and after a restart, judge what fresh
// handlers hand out and the reads each load costs; a start, append or
// rollover refused while no fault but a failed removal hit it is a
// failure.
//
// Ownership: RunHistory owns everything it makes under its folder. Threads:
// the calling thread (the handler's sync thread beside it). No wall-clock
// time. Failures: the first broken check, in the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transactions_test {

// The choices of a history. The kinds of step added after the first
// generator (readers, lasting faults, lost folders, later layouts) draw
// from a stream of their own, Also, where 0 always means "as before": a
// seed found failing before them replays the same history with Also at 0.
class Choices {
 public:
  virtual ~Choices() = default;
  // A number below n (n > 0).
  virtual uint32_t Below(uint32_t n) = 0;
  // A number below n (n > 0) from the stream of the added kinds.
  virtual uint32_t Also(uint32_t n) = 0;
  // No choice is left: the history ends.
  virtual bool Done() const = 0;
};

// Choices drawn from a seed (splitmix64), never done; with added false,
// Also is always 0.
class SeededChoices : public Choices {
 public:
  explicit SeededChoices(uint64_t seed, bool added = true)
      : state_(seed), also_(seed ^ 0x6a09e667f3bcc909ull), added_(added) {}
  uint32_t Below(uint32_t n) override;
  uint32_t Also(uint32_t n) override;
  bool Done() const override { return false; }

 private:
  uint64_t state_;
  uint64_t also_;
  bool added_;
};

// Choices read from bytes, two per choice; done once they are used up.
class InputChoices : public Choices {
 public:
  InputChoices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t Below(uint32_t n) override;
  uint32_t Also(uint32_t n) override { return Below(n); }
  bool Done() const override { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct HistoryOutcome {
  std::string failure;             // empty when every check held
  std::vector<std::string> steps;  // what the history did, a line a step
};

// Runs one history of at most maxSteps steps in folder (which must exist
// and be empty; the database lies under folder/live, the handler's log
// lines are read from folder/logs). The process's site must be set (a load
// the folders do not cover asks the central server for archive files).
// When folder lies in the machine's index cache, a history may archive
// folders to media before they go, and a restore brings them back;
// elsewhere media never holds any of the database.
HistoryOutcome RunHistory(const std::string& folder, Choices& choices, int maxSteps);

}  // namespace transactions_test
