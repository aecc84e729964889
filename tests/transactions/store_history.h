// Histories of one live-update database against a model of what was
// acknowledged. A history, chosen step by step by a Choices (a seed, or a
// fuzz input's bytes), drives a DBTransactionHandler and its folders
// through the OS seam (StoreCutOs): appends, rollovers, restarts, jumps of
// the central server's id, resets past the numbering limit, cuts at any
// mutating call (that call failed, or the process stopped there), damage
// to any file of the store (bytes flipped, zeroed or cut), lost or older
// properties, a seed from media, and the layouts earlier releases left as
// starting points. The model keeps, per numbering epoch, each acknowledged
// id with its payload (a path of its erase request) and what the history
// did to its record (hit by damage, lost, lost without a trace), and the
// payloads that may be stored (appends that failed or were cut).
// The oracle, run inside the history and at its end from every start id
// of interest, before and after one more append and after a restart,
// checks what fresh handlers hand out: every acknowledged id whose record
// is intact once, in order, with its own payload; nothing twice; no id
// numbered twice; an acknowledged id stepped over only when the history hit
// it, with a line of the log naming it; no load failing while a readable
// acknowledged id lies beyond it, unless an id above it was lost without a
// trace (the store then waits on media); and a load from id 1 reading no
// more than a few times the store's bytes.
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

// The choices of a history.
class Choices {
 public:
  virtual ~Choices() = default;
  // A number below n (n > 0).
  virtual uint32_t Below(uint32_t n) = 0;
  // No choice is left: the history ends.
  virtual bool Done() const = 0;
};

// Choices drawn from a seed (splitmix64), never done.
class SeededChoices : public Choices {
 public:
  explicit SeededChoices(uint64_t seed) : state_(seed) {}
  uint32_t Below(uint32_t n) override;
  bool Done() const override { return false; }

 private:
  uint64_t state_;
};

// Choices read from bytes, two per choice; done once they are used up.
class InputChoices : public Choices {
 public:
  InputChoices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t Below(uint32_t n) override;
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
// and be empty; the database lies in folder/live, the handler's log lines
// are read from folder/logs). The process's site must be set (a load the
// folders do not cover asks the central server for archive files).
HistoryOutcome RunHistory(const std::string& folder, Choices& choices, int maxSteps);

}  // namespace transactions_test
