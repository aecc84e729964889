/*
 * Keeps the record of which ids were acknowledged with which payload, and judges loads against it.
 * Acknowledge and AppendFailed feed the record as appends succeed or fail, both asking Traceless
 * whether the store still shows that an id was used. Judge then compares what a load handed out
 * with that record, and the ids it stepped over with the runs LogNamed reads from the log.
 * Payloads that may turn up without being acknowledged under their id gather in maybe, which Judge
 * accepts where the record allows it.
 */
#include "store_model.h"

#include <algorithm>

namespace transactions_test {

namespace {

// What a failed load said, in a few words.
std::string FailureKind(const std::string& error) {
  // The first match wins. The result becomes part of the bracketed label Judge puts on a failed
  // load, so failures of one kind share a label whatever ids or paths their text holds.
  if (error.find("Can't restore/load all") != std::string::npos) return "ids not covered";
  if (error.find("is corrupted") != std::string::npos) return "file corrupted";
  if (error.find("nothing handed out") != std::string::npos) return "nothing handed out";
  if (error.find("Can't find transaction") != std::string::npos) return "id not found";
  const size_t errnoAt = error.find("[errno ");
  return errnoAt == std::string::npos
             ? "other"
             : error.substr(errnoAt, error.find(']', errnoAt) - errnoAt + 1);
}

}  // namespace

const char* FateName(Fate fate) {
  switch (fate) {
    case Fate::kIntact:
      return "intact";
    case Fate::kDamaged:
      return "damaged";
    case Fate::kLost:
      return "lost";
    case Fate::kLostWithoutTrace:
      return "lost without a trace";
  }
  return "?";
}

// Reads each line that holds the key as naming the whole range between its lowest and highest
// bracketed number: [5] and [9] name 5..9, a lone [7] names 7..7. Brackets holding anything but
// digits, the key's own among them, are passed over. A low of 0 means no number was found yet.
std::map<int64_t, int64_t> LogNamed(const std::string& log, const std::string& key) {
  const std::string named = "[" + key + "]";
  std::map<int64_t, int64_t> runs;  // first -> last, merged
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    if (line.find(named) == std::string::npos) continue;
    int64_t low = 0, high = 0;
    for (size_t open = line.find('['); open != std::string::npos; open = line.find('[', open + 1)) {
      const size_t close = line.find(']', open);
      if (close == std::string::npos) break;
      const std::string text = line.substr(open + 1, close - open - 1);
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) continue;
      const int64_t id = std::atoll(text.c_str());
      low = low == 0 ? id : std::min(low, id);
      high = std::max(high, id);
    }
    if (low == 0) continue;
    auto next = runs.upper_bound(low);
    // Runs that overlap or touch are joined: with 3..5 stored, a new 6..8 gives 3..8. Judge looks
    // at a single run for each gap, so a gap named over several lines is covered only because of
    // this.
    if (next != runs.begin() && std::prev(next)->second + 1 >= low) {
      --next;
      low = next->first;
      high = std::max(high, next->second);
    }
    while (next != runs.end() && next->first <= high + 1) {
      high = std::max(high, next->second);
      next = runs.erase(next);
    }
    runs[low] = high;
  }
  return runs;
}

// Payloads of the old numbering stay in maybe, since copies of them may still be read under ids
// the new epoch has not acknowledged.
void Model::NewEpoch() {
  for (const auto& [id, a] : acked) maybe.insert(a.payload);
  acked.clear();
  marks.clear();
  propsTampered = false;
  ++epoch;
}

// A failed append may still have left its record in the store, so its payload becomes acceptable.
// Behind tampered properties it may also have reused a traceless id, so those ids may from now on
// show either payload.
void Model::AppendFailed(const std::string& payload, const Store& store) {
  maybe.insert(payload);
  if (!propsTampered) return;
  for (auto& [id, a] : acked)
    if (Traceless(id, store)) a.renumberable = true;
}

// Returns an empty string when the id is accepted. Ids must rise, except behind tampered
// properties when every acknowledged id at or above the new one is traceless. With 5, 6 and 7
// acknowledged, a new 6 needs both 6 and 7 traceless; both entries are then dropped and 6 is
// entered afresh.
std::string Model::Acknowledge(int64_t id, const std::string& payload, const Store& store) {
  const auto above = acked.lower_bound(id);
  bool excused = propsTampered;
  for (auto it = above; it != acked.end() && excused; ++it) excused = Traceless(it->first, store);
  if (above != acked.end() && !excused)
    return "[numbered twice] append acknowledged as " + std::to_string(id) + " while " +
           std::to_string(above->first) + " (" + FateName(above->second.fate) +
           ") was acknowledged before";
  bool fromMedia = false;  // a copy on media of an id numbered again may come back
  for (auto it = above; it != acked.end(); ++it) {
    maybe.insert(it->second.payload);
    fromMedia = fromMedia || (it->first == id && it->second.mediaOnly);
  }
  acked.erase(above, acked.end());
  acked[id] = Acked{payload};
  acked[id].renumberable = fromMedia;
  return std::string();
}

// Whether nothing in the store shows that this acknowledged id was ever used, so that numbering it
// again is excusable.
bool Model::Traceless(int64_t id, const Store& store) const {
  auto it = acked.find(id);
  if (it == acked.end()) return false;
  const Acked& a = it->second;
  // An intact id held on media alone leaves no trace while its folder has no file in the store.
  if (a.fate == Fate::kIntact && a.mediaOnly) {
    const FolderFile* folder = store.Folder(a.folder);
    return folder == nullptr || !folder->hasFile;
  }
  if (a.fate != Fate::kLostWithoutTrace && a.fate != Fate::kDamaged) return false;
  if (a.folder == 0) return a.fate == Fate::kLostWithoutTrace;
  const FolderFile* folder = store.Folder(a.folder);
  if (folder == nullptr) return a.fate == Fate::kLostWithoutTrace;
  int64_t before = a.folder - 1;  // the readable id before its record in the file
  for (const Frame& frame : folder->frames) {
    // A higher readable id in the same folder shows that the numbering went past this one.
    if (frame.update && frame.id > id) return false;
    if (frame.update && frame.at < a.at) before = std::max(before, frame.id);
  }
  if (a.fate == Fate::kLostWithoutTrace) return true;
  // A damaged record's id cannot be told when an id between it and the
  // readable one before it left no trace: it reads as that id's.
  for (auto gap = acked.upper_bound(before); gap != acked.end() && gap->first < id; ++gap)
    if (gap->second.fate == Fate::kLostWithoutTrace) return true;
  return false;
}

// Sums up the ids of a range for a failure text: 7 to 10 damaged, 11 intact and 12 lost give
// "damaged x3+, lost x1". Equal runs appear once and long ones are capped, so similar losses read
// alike. At most 1000 ids are looked at.
std::string Model::Shape(int64_t from, int64_t to) const {
  std::set<std::string> runs;
  std::string kind;
  int64_t length = 0;
  auto close = [&] {
    if (length > 0)
      runs.insert(kind + " x" + (length > 2 ? std::string("3+") : std::to_string(length)));
    length = 0;
  };
  for (int64_t id = from; id <= to && id - from < 1000; ++id) {
    auto it = acked.find(id);
    const std::string now = it == acked.end()                  ? "never acknowledged"
                            : it->second.fate == Fate::kIntact ? std::string()
                                                               : FateName(it->second.fate);
    if (now != kind) close();
    kind = now;
    if (!now.empty()) ++length;
  }
  close();
  std::string shape;
  for (const std::string& run : runs) shape += (shape.empty() ? "" : ", ") + run;
  return shape.empty() ? "nothing missing" : shape;
}

// Returns the first broken check, or an empty string when all hold.
std::string Model::Judge(const Load& load, const Store& store) const {
  const std::string from = load.who + " from " + std::to_string(load.from);
  std::set<int64_t> handed;
  // Starting one below the load's start makes an id under that start fail the same check as a
  // repeated one.
  int64_t previous = load.from - 1;
  for (const auto& [id, payload] : load.got) {
    if (id <= previous)
      return "[handed out twice] " + from + " handed out " + std::to_string(id) + " after " +
             std::to_string(previous);
    previous = id;
    handed.insert(id);
    auto it = acked.find(id);
    // An id nothing in the store tells of, behind lagging properties, may
    // have been numbered again by an append that failed.
    const bool renumbered = it != acked.end() && it->second.renumberable && maybe.count(payload) > 0;
    if (it != acked.end() && it->second.payload != payload && !renumbered)
      return "[numbered twice] " + from + " handed out " + std::to_string(id) + " as " + payload +
             ", acknowledged as " + it->second.payload;
    if (it == acked.end() && maybe.count(payload) == 0)
      return "[never appended] " + from + " handed out " + std::to_string(id) + " as " + payload;
  }
  const int64_t lastHanded = load.got.empty() ? 0 : load.got.back().first;
  // The end is exclusive: a failed load answers for ids below the one it failed at, one up to date
  // at 20 for ids through 20. kNoEnd is taken as it stands, without adding one.
  const int64_t end = load.failed ? load.failedAt : load.to + (load.to == Load::kNoEnd ? 0 : 1);
  for (const auto& [id, a] : acked) {
    if (id < load.from || id >= end || handed.count(id) > 0) continue;
    if (a.fate == Fate::kIntact && id > lastHanded)
      return "[intact id not handed out] " + from + " went up to date without " +
             std::to_string(id);
    if (a.fate == Fate::kIntact)
      return "[intact id stepped over] " + from + " stepped over " + std::to_string(id);
  }
  // Every run of ids stepped over before the last one handed out is named.
  const std::map<int64_t, int64_t> named = LogNamed(load.log, key);
  // Loading from 5 and getting 5 then 9 leaves expected at 6, so one run must cover 6..8. Ids
  // after the last one handed out need no line here.
  int64_t expected = load.from;
  for (const auto& [id, payload] : load.got) {
    if (id > expected) {
      auto run = named.upper_bound(expected);
      const bool covered = run != named.begin() && std::prev(run)->second >= id - 1;
      if (!covered) {
        auto it = acked.find(expected);
        return "[stepped over without a line] " + from + " stepped over " +
               std::to_string(expected) + ".." + std::to_string(id - 1) + " (" +
               (it == acked.end() ? std::string("never acknowledged") : FateName(it->second.fate)) +
               " first) without a line naming them";
      }
    }
    expected = id + 1;
  }
  // An excused failure is still held to the checks above; only the failing itself is forgiven.
  if (load.failed && !load.excused) {
    int64_t readable = 0;
    for (const auto& [id, a] : acked)
      if (id >= load.failedAt && a.fate == Fate::kIntact && readable == 0) readable = id;
    return "[load fails: " + FailureKind(load.error) + "] " + from + " failed at " +
           std::to_string(load.failedAt) + " (" + Shape(load.failedAt, load.last) + ")" +
           (readable > 0 ? " with " + std::to_string(readable) + " intact beyond" : std::string()) +
           ": " + load.error;
  }
  // A bound of 0 switches this check off.
  if (load.readBound > 0 && load.bytesRead > load.readBound)
    return "[reads too much] " + from + " read " + std::to_string(load.bytesRead) +
           " bytes, above its bound of " + std::to_string(load.readBound) +
           " for the folders it needs";
  return std::string();
}

}  // namespace transactions_test
