// The steps of a store history (store_history_run.h).
#include "store_history.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "store_history_run.h"
#include "store_media.h"
#include "transactions/live_update_fields.h"

namespace transactions_test {

namespace {

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

uint32_t SeededChoices::Below(uint32_t n) { return static_cast<uint32_t>(SplitMix(state_) % n); }

uint32_t SeededChoices::Also(uint32_t n) {
  return added_ ? static_cast<uint32_t>(SplitMix(also_) % n) : 0;
}

uint32_t InputChoices::Below(uint32_t n) {
  uint32_t value = 0;
  for (int i = 0; i < 2 && at_ < size_; ++i) value |= uint32_t{data_[at_++]} << (8 * i);
  return value % n;
}

namespace {

namespace fs = std::filesystem;

// One step in kAddedOdds is of an added kind (when Also gives kAsBefore or
// more).
constexpr uint32_t kAddedOdds = 24;
constexpr uint32_t kAsBefore = 18;

// The lasting faults a history holds: the kinds of call they fail and how.
struct FaultKind {
  const char* name;
  std::set<std::string> kinds;
  int error;
};
const FaultKind kFaultKinds[] = {
    {"every removal refused", {"unlink", "rmdir"}, EACCES},
    {"fsyncs fail", {"fsync", "syncfs"}, EIO},
    {"renames refused", {"rename"}, EACCES},
    {"the disk is full", {"create", "write", "mkdir"}, ENOSPC},
    {"every call fails", {}, EIO},
};

// The error of a cut: EIO, ENOSPC or EACCES.
int ErrorFor(uint32_t choice) {
  static const int kErrors[] = {EIO, ENOSPC, EACCES};
  return kErrors[choice % 3];
}

const char* ErrorName(int error) {
  switch (error) {
    case EACCES:
      return "EACCES";
    case ENOSPC:
      return "ENOSPC";
    default:
      return "EIO";
  }
}

// The backup set's name: "bs" as before, else one of the history's own, so
// that media lists no other history's archive files for its database.
std::string BackupSetName(Choices& choices) {
  const uint32_t own = choices.Also(1u << 24);
  return own == 0 ? "bs" : "bs" + std::to_string(own);
}

}  // namespace

History::History(const std::string& folder, Choices& choices)
    : choices_(choices),
      bs_(BackupSetName(choices)),
      liveRoot_(folder + "/live"),
      dbDir_(folder + "/live/" + bs_ + "/db"),
      media_(InIndexCache(folder)),
      os_(folder + "/live"),
      seam_(os_),
      savedLevel_(EvDebug::getDebugLevel()) {
  fs::create_directories(liveRoot_);
  services_.updater = &central_;
  services_.clientName = "client1";
  services_.sendAudit = [](std::unique_ptr<I2::Utils::genericAudit>) {};
  model_.key = bs_ + ":db";
  // The lines a hand-out must write when it steps over ids are at level 0.
  EvDebug::SetDebugLevel(0);
  if (logger_.initialize(&logInstance_, EvDebug::getLogId("store_history"), 1024, false,
                         (folder + "/logs").c_str()))
    logRedirect_ = std::make_unique<ThLvlEvDebugFileInstance>(&logInstance_);
}

History::~History() {
  handler_.reset();
  replaced_.clear();
  logRedirect_.reset();
  EvDebug::SetDebugLevel(savedLevel_);
}

void History::Fail(const std::string& what) {
  if (!failure_.empty()) return;
  failure_ = what;
  Note("the store at the failure:" + Layout(ReadStore(dbDir_)) + ", properties (" +
       std::to_string(PropsFolderId(dbDir_)) + ", " + std::to_string(PropsLastId(dbDir_)) + ")");
}

uint64_t History::LogSize() const {
  std::error_code ec;
  const uintmax_t size = fs::file_size(logInstance_.path, ec);
  return ec ? 0 : size;
}

std::string History::LogFrom(uint64_t offset) const {
  std::ifstream in(logInstance_.path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::unique_ptr<I2::DBTransactionHandler> History::NewHandler() {
  auto handler = std::make_unique<Handler>(I2::db_id_t(bs_, "db"), liveRoot_, services_);
  renumberingsSeen_[handler.get()] = 0;
  return handler;
}

void History::Observe(Handler& handler) {
  uint64_t& seen = renumberingsSeen_[&handler];
  if (handler.Renumberings() <= seen) return;
  seen = handler.Renumberings();
  model_.NewEpoch();
  savedProps_.clear();
  Note("the numbering starts again (epoch " + std::to_string(model_.epoch) + ")");
}

std::string History::Refusal(const StoreCutOs::Failures& before, const std::string& what,
                             const CZuError& err) const {
  const StoreCutOs::Failures now = os_.Failed();
  if (now.stopped > before.stopped || now.besidesRemovals > before.besidesRemovals)
    return std::string();
  if (now.all > before.all)
    return "[failed removal refuses] " + what + " failed as a removal failed (" + now.last +
           "): " + err.AsString();
  return "[" + what.substr(0, what.find(' ')) + " refused] " + what + " failed: " + err.AsString();
}

void History::MarkVanished(const Store& before, const Store& after) {
  std::set<std::pair<int64_t, std::string>> kept;
  for (const FolderFile& f : after.folders)
    for (const Frame& frame : f.frames)
      if (frame.update) kept.emplace(frame.id, frame.payload);
  std::string gone;
  for (const FolderFile& f : before.folders) {
    for (const Frame& frame : f.frames) {
      auto it = model_.acked.find(frame.id);
      if (!frame.update || it == model_.acked.end() || it->second.fate != Fate::kIntact ||
          it->second.payload != frame.payload || kept.count({frame.id, frame.payload}) > 0)
        continue;
      it->second.fate = Fate::kLostWithoutTrace;
      it->second.folder = f.folder;
      gone += " " + std::to_string(frame.id);
    }
  }
  if (!gone.empty()) Note("  removed part way, taking" + gone);
}

bool History::OnMedia(int64_t id, const Acked& acked, const Store& store) const {
  auto held = onMedia_.find(id);
  if (held == onMedia_.end() || held->second.first != acked.payload) return false;
  const FolderFile* there = store.Folder(held->second.second);
  return there == nullptr || !there->hasFile;
}

bool History::KeptOnMedia(int64_t id, Acked& acked) const {
  if (!OnMedia(id, acked, Store())) return false;
  acked.mediaOnly = true;
  acked.folder = onMedia_.at(id).second;
  return true;
}

void History::SettleMedia(const Store& store) {
  std::set<std::pair<int64_t, std::string>> readable;
  for (const FolderFile& f : store.folders)
    for (const Frame& frame : f.frames)
      if (frame.update) readable.emplace(frame.id, frame.payload);
  std::string lost;
  for (auto& [id, acked] : model_.acked) {
    if (acked.fate != Fate::kIntact || readable.count({id, acked.payload}) > 0 ||
        OnMedia(id, acked, store))
      continue;
    auto held = onMedia_.find(id);
    acked.fate = Fate::kLostWithoutTrace;
    acked.folder = held != onMedia_.end() ? held->second.second : 0;
    lost += " " + std::to_string(id);
  }
  if (!lost.empty()) Note("  media cannot bring back" + lost + ": their folder is taken");
}

std::unique_ptr<I2::DBTransactionHandler> History::Started(const std::string& phase, bool* up) {
  auto handler = NewHandler();
  const StoreCutOs::Failures before = os_.Failed();
  const bool faulty = armed_ || os_.Holding();
  const Store was = faulty ? ReadStore(dbDir_) : Store();
  CZuError err = handler->InitHandler();
  if (faulty) MarkVanished(was, ReadStore(dbDir_));
  Observe(*handler);
  if (up != nullptr) *up = !err.IsError();
  if (!err.IsError()) return handler;
  const std::string refusal = Refusal(before, "start (" + phase + ")", err);
  if (!refusal.empty()) {
    Fail(refusal);
    return nullptr;
  }
  Note("  the start (" + phase + ") failed under the fault: " + err.AsString(kErrorFormatShort));
  return handler;
}

HistoryOutcome History::Run(int maxSteps) {
  if (choices_.Below(3) == 0) LayEarlierRelease();
  FirstStart();
  for (int i = 0; i < maxSteps && failure_.empty() && !choices_.Done(); ++i) Step();
  if (failure_.empty()) Check(true);
  if (std::getenv("LM_STORE_DUMPLOG")) fprintf(stderr, "%s", LogFrom(0).c_str());
  handler_.reset();
  replaced_.clear();
  return HistoryOutcome{failure_, steps_};
}

// Over a laid layout the first start may be cut, or find damage first.
void History::FirstStart() {
  const uint32_t how = laid_ ? choices_.Also(3) : 0;
  if (how == 1) return Damage();
  if (how == 0) {
    handler_ = Started("first");
    return;
  }
  const bool stop = choices_.Also(2) == 0;
  const uint64_t at = 1 + choices_.Also(10);
  const int error = ErrorFor(choices_.Also(3));
  os_.Arm(stop ? StoreCutOs::Cut::kStop : StoreCutOs::Cut::kFailOne, at, error);
  armed_ = true;
  CutStart(false, std::string(stop ? "stop" : "fail") + " at call " + std::to_string(at) + " (" +
                      ErrorName(error) + ")");
  const bool hit = os_.CutHit();
  Note("  cut " + (hit ? os_.CutCall() : std::string("nothing")));
  os_.Arm(StoreCutOs::Cut::kNone, 0);
  armed_ = false;
  if (stop && hit) Restart("restart after the stop");
}

void History::Step() {
  if (handler_ == nullptr) {
    handler_ = Started("after a failed start");
    if (handler_ == nullptr) return;
  }
  const uint32_t added = choices_.Also(kAddedOdds);
  if (added >= kAsBefore) return AddedStep(added - kAsBefore);
  const uint32_t what = choices_.Below(40);
  if (what < 18) return AppendAndPush("append");
  if (what < 21) return Rollover(false, "rollover");
  if (what < 23) return Restart("restart");
  if (what < 24) return Jump();
  if (what < 25) return choices_.Below(3) == 0 ? Reset() : AppendAndPush("append");
  if (what < 30) return CutStep();
  if (what < 33) return Damage();
  if (what < 34) return LoseProperties();
  if (what < 35) return OlderProperties();
  if (what < 36) return choices_.Below(2) == 0 ? SeedFromMedia() : Rollover(false, "rollover");
  if (what < 38) {
    savedProps_ = Slurp(dbDir_ + "/" + kStorePropsName);
    return AppendAndPush("append after saving the properties");
  }
  Check(false);
}

void History::AddedStep(uint32_t kind) {
  switch (kind) {
    case 0:
    case 1:
      return Interleave();
    case 2:
      return HoldFault();
    case 3:
      return FaultedRollover();
    case 4:
      return LoseFolder();
    default:
      return LayLeftover();
  }
}

// The layouts earlier releases left when a rollover was cut between making
// folder N and putting its properties in place: the numbering went on in
// folder 1 from N and past it, N left empty (and once more at a second
// cut), or a later release took N up and numbered on in it; or the later
// layouts (LayLaterLayout).
void History::LayEarlierRelease() {
  const StoreCutOs::Aside aside(os_);
  laid_ = true;
  const int64_t a = 4 + choices_.Below(10);  // folder 1 holds 1..a
  const uint32_t variant = choices_.Below(4);
  const int64_t n1 = 2 + choices_.Below(static_cast<uint32_t>(a - 2));
  const int64_t n2 = n1 + 1 + choices_.Below(static_cast<uint32_t>(a - n1));
  const int64_t b = a + 1 + choices_.Below(4);
  const uint32_t family = choices_.Also(4);
  if (family > 0) return LayLaterLayout(family, a);
  std::map<int64_t, std::vector<int64_t>> folders;  // folder -> ids
  int64_t propsFolder = 1, propsLast = a;
  for (int64_t id = 1; id <= a; ++id) folders[1].push_back(id);
  switch (variant) {
    case 0:  // one cut; the properties may lag their folder's ids
      folders[n1];
      propsLast = n1 - 1 + choices_.Below(static_cast<uint32_t>(a - n1 + 2));
      break;
    case 1:  // two cuts
      folders[n1];
      folders[n2];
      break;
    case 2:  // N taken up
      for (int64_t id = a + 1; id <= b; ++id) folders[n1].push_back(id);
      propsFolder = n1;
      propsLast = b;
      break;
    default:  // N left empty, a later one taken up
      folders[n1];
      for (int64_t id = a + 1; id <= b; ++id) folders[n2].push_back(id);
      propsFolder = n2;
      propsLast = b;
      break;
  }
  fs::create_directories(dbDir_);
  std::string layout;
  for (const auto& [folder, ids] : folders) {
    std::vector<LaidRecord> records;
    for (int64_t id : ids) {
      records.push_back({id, "/laid/" + std::to_string(id)});
      model_.acked[id] = Acked{records.back().payload};
    }
    if (!LayFolder(dbDir_, folder, bs_, "db", records))
      return Fail("[lay fails] folder " + std::to_string(folder));
    layout += " " + std::to_string(folder) + ":" +
              (ids.empty() ? std::string("empty")
                           : std::to_string(ids.front()) + ".." + std::to_string(ids.back()));
    model_.marks.insert({folder - 1, folder, folder + 1});
  }
  LayProperties(dbDir_, propsFolder, propsLast);
  // Properties behind the ids laid tell of none of them: an id among those
  // that is lost without a trace may be numbered again.
  if (propsLast < a) model_.propsTampered = true;
  Note("laid an earlier release's layout:" + layout + ", properties (" +
       std::to_string(propsFolder) + ", " + std::to_string(propsLast) + ")");
}

// The layouts of family (1 to 3), folder 1 holding 1..a where it holds
// anything: (1) an earlier release's jump at a folder boundary: a rollover
// after a made folder a + 1, the central server then held j, and j + 1 on
// went into folder a + 1 with no record of the jump; (2) a database an
// earlier release seeded at s: folder s + 1 holds s + 1 on, nothing below;
// (3) an append whose properties were not put in place, its whole record
// then damaged: folder 1 holds 1..a and a + 1 with a bad checksum, the
// properties name a.
void History::LayLaterLayout(uint32_t family, int64_t a) {
  const StoreCutOs::Aside aside(os_);
  fs::create_directories(dbDir_);
  auto lay = [&](int64_t folder, int64_t first, int64_t last) {
    std::vector<LaidRecord> records;
    for (int64_t id = first; id <= last; ++id) {
      records.push_back({id, "/laid/" + std::to_string(id)});
      model_.acked[id] = Acked{records.back().payload};
    }
    if (!LayFolder(dbDir_, folder, bs_, "db", records))
      Fail("[lay fails] folder " + std::to_string(folder));
    model_.marks.insert({folder - 1, folder, folder + 1, first - 1, first, last, last + 1});
  };
  if (family == 1) {
    const int64_t j = a + 1 + choices_.Also(15);
    const int64_t k = 1 + choices_.Also(6);
    lay(1, 1, a);
    lay(a + 1, j + 1, j + k);
    LayProperties(dbDir_, a + 1, j + k);
    central_.committed = j;
    central_.known = true;
    return Note("laid an earlier release's jump at a folder boundary: 1:1.." + std::to_string(a) +
                " " + std::to_string(a + 1) + ":" + std::to_string(j + 1) + ".." +
                std::to_string(j + k) + ", the central server at " + std::to_string(j));
  }
  if (family == 2) {
    const int64_t s = 1 + choices_.Also(600);
    const int64_t k = 1 + choices_.Also(5);
    lay(s + 1, s + 1, s + k);
    LayProperties(dbDir_, s + 1, s + k);
    central_.committed = s;
    central_.known = true;
    return Note("laid a database an earlier release seeded at " + std::to_string(s) + ": " +
                std::to_string(s + 1) + ":" + std::to_string(s + 1) + ".." + std::to_string(s + k));
  }
  lay(1, 1, a + 1);
  if (!failure_.empty()) return;
  const Store store = ReadStore(dbDir_);
  const Frame& lastFrame = store.folders.front().frames.back();
  std::string bytes = Slurp(store.folders.front().path);
  // Past the frame's magic, length and checksum: the record stays whole.
  const size_t at =
      static_cast<size_t>(lastFrame.at + 12 + (lastFrame.end - lastFrame.at - 12) / 2);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  Spit(store.folders.front().path, bytes);
  LayProperties(dbDir_, 1, a);
  model_.acked[a + 1].fate = Fate::kDamaged;
  model_.acked[a + 1].folder = 1;
  model_.acked[a + 1].at = lastFrame.at;
  model_.propsTampered = true;
  Note("laid folder 1: 1.." + std::to_string(a) + " and " + std::to_string(a + 1) +
       " whole with a bad checksum, properties (1, " + std::to_string(a) + ")");
}

std::unique_ptr<Indexing::IdxLiveUpdateReq> History::Append(Handler& handler,
                                                            const std::string& why) {
  const std::string payload =
      "/e" + std::to_string(model_.epoch) + "/u" + std::to_string(++appends_);
  auto req = Request(bs_, "db", payload);
  int64_t id = 0;
  const StoreCutOs::Failures before = os_.Failed();
  CZuError err = handler.AddNewTransaction(*req, id);
  Observe(handler);
  if (err.IsError()) {
    model_.AppendFailed(payload, ReadStore(dbDir_));
    Note(why + ": failed: " + err.AsString(kErrorFormatShort));
    const std::string refusal = Refusal(before, "append", err);
    if (!refusal.empty()) Fail(refusal);
    return nullptr;
  }
  Note(why + ": " + std::to_string(id) + " " + payload);
  // An append whose properties could not be written counts; only its
  // record tells of it then.
  const bool unwritten = PropsLastId(dbDir_) < id;
  const auto above = model_.acked.lower_bound(id);
  const std::string twice =
      model_.Acknowledge(id, payload, above != model_.acked.end() ? ReadStore(dbDir_) : Store());
  if (!twice.empty()) Fail(twice);
  if (unwritten) model_.propsTampered = true;
  return req;
}

void History::AppendAndPush(const std::string& why) {
  Handler& handler = *handler_;
  std::unique_ptr<Req> req = Append(handler, why);
  size_t queued = 0;
  if (req != nullptr) handler.PushTransactionToDB(std::move(req), queued);
}

void History::Rollover(bool viaManager, const std::string& why) {
  const StoreCutOs::Failures before = os_.Failed();
  // As the manager's rollover (and its lookup before it): the database's
  // one handler, started first when its start failed, rolls over in place.
  CZuError err = handler_->InitHandler();
  Observe(*handler_);
  int64_t last = 0;
  if (!err.IsError()) err = handler_->RollOverTransactionFolder(last);
  Observe(*handler_);
  Note(why + (viaManager ? " through the manager: " : ": ") +
       (err.IsError() ? "failed: " + err.AsString(kErrorFormatShort) : std::to_string(last)));
  if (!err.IsError()) return;
  const std::string refusal = Refusal(before, "rollover", err);
  if (!refusal.empty()) Fail(refusal);
}

void History::Restart(const std::string& why) {
  handler_.reset();
  replaced_.clear();
  Note(why);
  handler_ = Started(why);
}

int64_t History::HighestKnown() const {
  int64_t highest = model_.acked.empty() ? 0 : model_.acked.rbegin()->first;
  if (handler_ != nullptr) highest = std::max(highest, handler_->GetLatestTransactionId());
  return highest;
}

void History::Jump() {
  const int64_t last = HighestKnown();
  central_.committed = last + 1 + choices_.Below(30);
  central_.known = true;
  model_.marks.insert({last, last + 1, central_.committed, central_.committed + 1});
  Restart("the central server jumps to " + std::to_string(central_.committed));
}

// Past the numbering limit the numbering starts again. Media holding this
// numbering's folders would bring them back into the next one: a history
// that archived a folder makes no reset.
void History::Reset() {
  const uint32_t above = choices_.Below(100);
  if (!archived_.empty()) return Jump();
  central_.committed = I2::kTransactionIdResetLimit + 1 + above;
  central_.known = true;
  Restart("the central server holds " + std::to_string(central_.committed));
}

// A cut at the k-th mutating call of an append, a rollover or a start:
// that call fails alone, or the process stops there and starts again.
void History::CutStep() {
  const bool stop = choices_.Below(2) == 0;
  const uint64_t at = 1 + choices_.Below(14);
  const uint32_t what = choices_.Below(8);
  const int error = ErrorFor(choices_.Also(3));
  os_.Arm(stop ? StoreCutOs::Cut::kStop : StoreCutOs::Cut::kFailOne, at, error);
  armed_ = true;
  const std::string cut = std::string(stop ? "stop" : "fail") + " at call " + std::to_string(at) +
                          " (" + ErrorName(error) + ")";
  if (what < 4)
    AppendAndPush("append, " + cut);
  else if (what < 6)
    Rollover(false, "rollover, " + cut);
  else
    CutStart(what == 7, cut);
  const bool hit = os_.CutHit();
  Note("  cut " + (hit ? os_.CutCall() : std::string("nothing")));
  os_.Arm(StoreCutOs::Cut::kNone, 0);
  armed_ = false;
  if (stop && hit) Restart("restart after the stop");
}

void History::CutStart(bool pastLimit, const std::string& cut) {
  const uint32_t above = pastLimit ? choices_.Below(100) : 0;
  pastLimit = pastLimit && archived_.empty();
  if (pastLimit) {
    central_.committed = I2::kTransactionIdResetLimit + 1 + above;
    central_.known = true;
  }
  handler_.reset();
  replaced_.clear();
  handler_ = Started(std::string(pastLimit ? "start past the limit, " : "start, ") + cut);
}

// A rollover (on the handler or through a new one) whose k-th mutating
// call fails.
void History::FaultedRollover() {
  const uint64_t at = 1 + choices_.Also(12);
  const int error = ErrorFor(choices_.Also(3));
  const bool viaManager = choices_.Also(2) == 0;
  os_.Arm(StoreCutOs::Cut::kFailOne, at, error);
  armed_ = true;
  Rollover(viaManager,
           "rollover, fail at call " + std::to_string(at) + " (" + ErrorName(error) + ")");
  Note("  cut " + (os_.CutHit() ? os_.CutCall() : std::string("nothing")));
  os_.Arm(StoreCutOs::Cut::kNone, 0);
  armed_ = false;
}

// A fault that lasts: the calls of a kind fail, a span of them or every one,
// over an append, a rollover, a restart or a reset, and it is lifted or
// stays held over the steps that follow. A fault held is lifted instead.
void History::HoldFault() {
  if (os_.Holding()) {
    os_.Lift();
    return Note("the fault is lifted");
  }
  const FaultKind& kind = kFaultKinds[choices_.Also(std::size(kFaultKinds))];
  StoreCutOs::Lasting fault;
  fault.kinds = kind.kinds;
  fault.error = kind.error;
  std::string span = "every one";
  if (choices_.Also(2) == 0) {
    fault.from = 1 + choices_.Also(5);
    fault.count = 1 + choices_.Also(3);
    span = "calls " + std::to_string(fault.from) + " to " +
           std::to_string(fault.from + fault.count - 1);
  }
  os_.Hold(fault);
  Note(std::string("fault held: ") + kind.name + " (" + ErrorName(kind.error) + "), " + span);
  switch (choices_.Also(5)) {
    case 0:
      AppendAndPush("append under the fault");
      break;
    case 1:
      Rollover(false, "rollover under the fault");
      break;
    case 2:
      Rollover(true, "rollover under the fault");
      break;
    case 3:
      Restart("restart under the fault");
      break;
    default:
      if (!archived_.empty()) return Restart("restart under the fault");
      central_.committed = I2::kTransactionIdResetLimit + 1 + choices_.Also(100);
      central_.known = true;
      Restart("the central server holds " + std::to_string(central_.committed) +
              " (a reset under the fault)");
      break;
  }
  if (handler_ == nullptr || choices_.Also(2) != 0) return;
  for (int i = 0; i < 3 && handler_ != nullptr && failure_.empty(); ++i)
    AppendAndPush("append under the fault");
  os_.Lift();
  Note("the fault is lifted");
}

// Bytes flipped, zeroed or cut at any offset of any file of the store,
// then a restart.
void History::Damage() {
  handler_.reset();
  replaced_.clear();
  const Store before = ReadStore(dbDir_);
  std::vector<std::string> files;
  for (const FolderFile& f : before.folders)
    if (fs::exists(f.path)) files.push_back(f.path);
  if (fs::exists(dbDir_ + "/" + kStorePropsName)) files.push_back(dbDir_ + "/" + kStorePropsName);
  if (files.empty()) return Restart("restart");
  const std::string path = files[choices_.Below(static_cast<uint32_t>(files.size()))];
  std::string bytes = Slurp(path);
  if (bytes.empty()) return Restart("restart");
  const FolderFile* folder = nullptr;
  for (const FolderFile& f : before.folders)
    if (f.path == path) folder = &f;
  const uint32_t kind = choices_.Below(3);
  size_t offset = choices_.Below(static_cast<uint32_t>(bytes.size()));
  std::string what;
  if (kind == 2) {
    // A cut at a record's start leaves no trace of what followed.
    if (folder != nullptr && !folder->frames.empty() && choices_.Below(2) == 0)
      offset = static_cast<size_t>(
          folder->frames[choices_.Below(static_cast<uint32_t>(folder->frames.size()))].at);
    bytes.resize(offset);
    what = "cut at " + std::to_string(offset);
  } else {
    const size_t room = bytes.size() - offset;
    const size_t length =
        1 + (choices_.Below(2) == 0
                 ? choices_.Below(static_cast<uint32_t>(std::min<size_t>(room, 4)))
                 : choices_.Below(static_cast<uint32_t>(room)));
    const char mask = static_cast<char>(1 + choices_.Below(255));
    for (size_t i = offset; i < offset + length; ++i)
      bytes[i] = kind == 0 ? static_cast<char>(bytes[i] ^ mask) : '\0';
    what = std::string(kind == 0 ? "flipped " : "zeroed ") + std::to_string(length) + " bytes at " +
           std::to_string(offset);
  }
  Spit(path, bytes);
  if (folder == nullptr) model_.propsTampered = true;
  std::string hit;
  const Store after = ReadStore(dbDir_);
  const FolderFile* now = folder != nullptr ? after.Folder(folder->folder) : nullptr;
  for (const Frame& frame : folder != nullptr ? folder->frames : std::vector<Frame>{}) {
    if (!frame.update) continue;
    bool readable = false;
    for (const Frame& kept : now != nullptr ? now->frames : std::vector<Frame>{})
      readable = readable || (kept.at == frame.at && kept.update && kept.id == frame.id);
    auto acked = model_.acked.find(frame.id);
    if (readable || acked == model_.acked.end() || acked->second.payload != frame.payload ||
        acked->second.fate != Fate::kIntact)
      continue;
    const bool gone = kind == 2 && frame.at >= static_cast<int64_t>(offset);
    acked->second.fate = gone ? Fate::kLostWithoutTrace : Fate::kDamaged;
    acked->second.folder = folder->folder;
    acked->second.at = frame.at;
    model_.marks.insert({frame.id - 1, frame.id, frame.id + 1});
    hit += " " + std::to_string(frame.id);
  }
  if (kind == 2 && folder != nullptr) {
    // A cut also takes the trace of the records hit before past it.
    int64_t kept = 0;
    for (const Frame& frame : now != nullptr ? now->frames : std::vector<Frame>{})
      if (frame.update) kept = std::max(kept, frame.id);
    for (auto& [id, acked] : model_.acked)
      if (acked.folder == folder->folder && acked.fate != Fate::kIntact && id > kept)
        acked.fate = Fate::kLostWithoutTrace;
  }
  if (now != nullptr) CountStretches(*now);
  Note("damage: " + what + " of " + path.substr(dbDir_.size() + 1) +
       (hit.empty() ? std::string() : ", hitting" + hit));
  Restart("restart");
}

void History::CountStretches(const FolderFile& folder) {
  for (const Stretch& stretch : folder.stretches) {
    std::map<int64_t, Acked*> inside;  // by where their records lay
    for (auto& [id, acked] : model_.acked)
      if (acked.folder == folder.folder && acked.fate == Fate::kDamaged && stretch.at <= acked.at &&
          acked.at < stretch.end)
        inside[acked.at] = &acked;
    int64_t traced = stretch.torn ? 0 : stretch.count;
    for (auto& [at, acked] : inside)
      if (traced-- <= 0) acked->fate = Fate::kLostWithoutTrace;
  }
}

void History::LoseProperties() {
  handler_.reset();
  replaced_.clear();
  std::error_code ec;
  fs::remove(dbDir_ + "/" + kStorePropsName, ec);
  model_.propsTampered = true;
  Restart("the properties are lost; restart");
}

void History::OlderProperties() {
  if (savedProps_.empty()) return Rollover(false, "rollover");
  handler_.reset();
  replaced_.clear();
  Spit(dbDir_ + "/" + kStorePropsName, savedProps_);
  model_.propsTampered = true;
  Restart("an older copy of the properties is put back; restart");
}

// The database folder is gone (a machine new to it) and the central server
// knows it: what media holds comes back, nothing else, and the numbering
// goes on above the server's id.
void History::SeedFromMedia() {
  handler_.reset();
  replaced_.clear();
  fs::remove_all(dbDir_);
  for (auto& [id, acked] : model_.acked) {
    if (KeptOnMedia(id, acked)) continue;
    acked.fate = Fate::kLostWithoutTrace;
    acked.folder = 0;
  }
  central_.committed = HighestKnown() + choices_.Below(4);
  central_.known = true;
  model_.propsTampered = true;
  savedProps_.clear();
  model_.marks.insert({central_.committed, central_.committed + 1});
  Restart("seeded from media with the central server at " + std::to_string(central_.committed));
}

// A whole folder in mid-history is gone (a newer folder holds a higher
// id), archived to media first or not: what media holds of it comes back
// at a restore, the rest is lost without a trace.
void History::LoseFolder() {
  const Store store = ReadStore(dbDir_);
  int64_t top = 0, topFolder = 0;
  for (const FolderFile& f : store.folders)
    for (const Frame& frame : f.frames)
      if (frame.update && frame.id > top) {
        top = frame.id;
        topFolder = f.folder;
      }
  std::vector<int64_t> candidates;
  for (const FolderFile& f : store.folders)
    if (f.folder < topFolder) candidates.push_back(f.folder);
  if (candidates.empty()) return Rollover(false, "rollover");
  const int64_t folder = candidates[choices_.Also(static_cast<uint32_t>(candidates.size()))];
  handler_.reset();
  replaced_.clear();
  const FolderFile& lost = *store.Folder(folder);
  std::string how = "not on media";
  // A reset still to come (the central server's id is past the limit) would
  // find this numbering's folders on media, as one already made would.
  const bool resetToCome = central_.known && central_.committed > I2::kTransactionIdResetLimit;
  if (media_ && archived_.count(folder) == 0 && choices_.Also(2) == 0 && fs::exists(lost.path) &&
      !resetToCome) {
    const StoreCutOs::Aside aside(os_);
    if (!PutOnMedia(bs_, "db", dbDir_, {folder}))
      return Fail("[media fails] folder " + std::to_string(folder));
    archived_.insert(folder);
    for (const Frame& frame : lost.frames)
      if (frame.update) onMedia_[frame.id] = {frame.payload, folder};
    how = "archived to media first";
  } else if (archived_.count(folder) > 0) {
    how = "on media since before";
  }
  fs::remove_all(fs::path(lost.path).parent_path());
  std::string gone;
  for (auto& [id, acked] : model_.acked) {
    bool held = acked.fate != Fate::kIntact && acked.folder == folder;
    for (const Frame& frame : lost.frames)
      held = held || (frame.update && frame.id == id && frame.payload == acked.payload);
    if (!held || KeptOnMedia(id, acked)) continue;
    acked.fate = Fate::kLostWithoutTrace;
    acked.folder = folder;
    model_.marks.insert({id - 1, id, id + 1});
    gone += " " + std::to_string(id);
  }
  model_.marks.insert({folder - 1, folder, folder + 1});
  Restart("folder " + std::to_string(folder) + " is gone, " + how +
          (gone.empty() ? std::string() : ", losing" + gone) + "; restart");
}

// An earlier release's leftover laid again in mid-history: an empty folder
// N (its header alone, or no file) above the properties' folder and at or
// below the last id, as a rollover cut before its properties were in place
// left it while the numbering went on in the older folder.
void History::LayLeftover() {
  const int64_t current = PropsFolderId(dbDir_);
  const int64_t last = PropsLastId(dbDir_);
  if (current <= 0 || last <= current) return AppendAndPush("append");
  const int64_t folder = current + 1 + choices_.Also(static_cast<uint32_t>(last - current));
  const bool fileless = choices_.Also(2) == 0;
  if (fs::exists(dbDir_ + "/" + std::to_string(folder))) return AppendAndPush("append");
  handler_.reset();
  replaced_.clear();
  const StoreCutOs::Aside aside(os_);
  if (fileless)
    fs::create_directories(dbDir_ + "/" + std::to_string(folder));
  else if (!LayFolder(dbDir_, folder, bs_, "db", {}))
    return Fail("[lay fails] folder " + std::to_string(folder));
  model_.marks.insert({folder - 1, folder, folder + 1});
  Restart("an earlier release's leftover: folder " + std::to_string(folder) +
          (fileless ? " without its file" : " with its header alone") + "; restart");
}

HistoryOutcome RunHistory(const std::string& folder, Choices& choices, int maxSteps) {
  History history(folder, choices);
  return history.Run(maxSteps);
}

}  // namespace transactions_test
