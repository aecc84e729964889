// The model a store history keeps of what it acknowledged, and the judge of
// what a reader handed out against it. The model holds, for the numbering
// under way, each acknowledged id with its payload and what the history
// did to its record (hit by damage, lost with a trace left, lost without
// one), and the payloads that may be stored (appends that failed, or ids
// of an earlier numbering).
// The judge's rules: every acknowledged id whose record is intact is
// handed out once, in order, with its own payload, from the reader's start
// up to the last id its handler knew; nothing is handed out twice or out of
// order; an acknowledged id is stepped over only when the history hit or
// lost it; any id stepped over before the last one handed out is named by
// a line of the log (at level 0, the level a history logs at); a
// load never fails while no fault holds; it reads no more than a few times
// the bytes of the folders it needs. The one excuse for an id handed out
// with another payload: nothing in store told of it while the properties
// lagged when an append failed (which may have numbered it again).
// Not shared between threads.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store_files.h"

namespace transactions_test {

enum class Fate {
  kIntact,
  kDamaged,           // its record was hit by damage
  kLost,              // its record is gone, with a trace left
  kLostWithoutTrace,  // gone with no trace: a file cut at a record's start, its folder gone
};

const char* FateName(Fate fate);

struct Acked {
  std::string payload;
  Fate fate = Fate::kIntact;
  int64_t folder = 0;  // hit or lost in that folder's file; 0: the whole store
  int64_t at = -1;     // where its record lay when it was hit
  // Its record is intact on media alone: its folder is gone from the
  // machine (folder names that folder).
  bool mediaOnly = false;
  // Another payload may stand for it: a failed append may have numbered it
  // again while nothing in store told of it behind lagging properties, or
  // it was numbered again over an id kept on media alone, whose copy a
  // restore may bring back.
  bool renumberable = false;
};

// What one reader handed out from a start id.
struct Load {
  static constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();
  std::string who;  // the reader and when, for the failure's text
  int64_t from = 0;
  int64_t to = kNoEnd;  // the last id its handler knew when it went up to date
  int64_t last = 0;     // the handler's last id, for the failure's text
  std::vector<std::pair<int64_t, std::string>> got;  // id, payload
  bool upToDate = false;
  bool failed = false;
  bool excused = false;  // the failure came while a fault held
  int64_t failedAt = 0;
  std::string error;
  std::string log;  // the handler's lines written meanwhile
  uint64_t bytesRead = 0;
  uint64_t readBound = 0;  // 0: not bounded
};

// The ids the lines of log naming the database (its key's text in
// brackets) name, as runs first..last: a line names the ids from the
// lowest to the highest it brackets (the first and last of a run, or an id
// wanted and the one the hand-out went on with).
std::map<int64_t, int64_t> LogNamed(const std::string& log, const std::string& key);

struct Model {
  std::string key;                 // "<backup set>:<database>"
  int epoch = 0;                   // numberings started again
  std::map<int64_t, Acked> acked;  // this numbering's acknowledged ids
  std::set<std::string> maybe;     // payloads that may be stored
  std::set<int64_t> marks;         // ids around jumps, damage and folder bounds
  bool propsTampered = false;      // properties damaged, lost, older or unwritten this numbering

  // The numbering starts again: what was acknowledged may still be stored.
  void NewEpoch();
  // An append acknowledged id with payload; the failure's text ("" none):
  // an id acknowledged before at or above it, unless each such id left no
  // trace in store while the properties lagged.
  std::string Acknowledge(int64_t id, const std::string& payload, const Store& store);
  // Nothing on this machine tells of acknowledged id: it was lost without
  // a trace, or is kept on media alone (the numbering never reads media),
  // or its record was hit and the readable id before it in its file is
  // followed by one lost without a trace; either way no readable record
  // after it in its folder.
  bool Traceless(int64_t id, const Store& store) const;
  // An append of payload failed over store as it is.
  void AppendFailed(const std::string& payload, const Store& store);
  // The runs of ids from..to that are not intact acknowledged ones, as
  // their kinds and lengths ("damaged x2", "never acknowledged x3+").
  std::string Shape(int64_t from, int64_t to) const;
  // The failure's text ("" none) of what load handed out.
  std::string Judge(const Load& load, const Store& store) const;
};

}  // namespace transactions_test
