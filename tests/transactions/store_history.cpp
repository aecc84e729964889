#include "store_history.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "foundation/file.h"
#include "live_update_requests.h"
#include "messages/message_file_handler.h"
#include "runtime/ev_debug.h"
#include "scripted_updater.h"
#include "store_cut_os.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/live_update_fields.h"

namespace transactions_test {

uint32_t SeededChoices::Below(uint32_t n) {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<uint32_t>((z ^ (z >> 31)) % n);
}

uint32_t InputChoices::Below(uint32_t n) {
  uint32_t value = 0;
  for (int i = 0; i < 2 && at_ < size_; ++i) value |= uint32_t{data_[at_++]} << (8 * i);
  return value % n;
}

namespace {

namespace fs = std::filesystem;

constexpr char kLogName[] = "transactions.al";
constexpr char kPropsName[] = ".liveLogProps";
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();
// Loads judged per check, at the most.
constexpr size_t kStartsPerCheck = 10;
// A load from id 1 may read this many times the store's bytes, and a
// little more.
constexpr uint64_t kReadsPerStoredByte = 6;
constexpr uint64_t kReadSlack = 16 << 10;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string PayloadOf(Indexing::IdxLiveUpdateReq& req) {
  WQMessageBase* browse = I2::tx::EraseRequest(req);
  if (browse == nullptr) return std::string();
  const std::vector<std::string> paths = I2::tx::BrowsePaths(*browse);
  return paths.empty() ? std::string() : paths[0];
}

std::unique_ptr<Indexing::IdxLiveUpdateReq> Request(const std::string& payload) {
  auto req = LiveUpdate("bs", "db");
  SetBrowsePaths(*req, {payload});
  return req;
}

// One readable record of a folder file: where it lies and, for a live
// update, its id and payload.
struct Frame {
  int64_t at = 0;
  int64_t end = 0;
  bool update = false;
  int64_t id = 0;
  std::string payload;
};

// The readable records of a folder file, in file order, read past damage
// as the object file's reader finds its next record.
std::vector<Frame> ReadFrames(const std::string& path) {
  std::vector<Frame> frames;
  CZuFile file;
  if (file.Open(path, O_RDONLY, 0).IsError()) return frames;
  WQMessageBaseFileHandler reader(&file);
  for (;;) {
    int64_t at = 0;
    if (file.Seek(0, SEEK_CUR, &at).IsError()) return frames;
    WQMessageBase* object = nullptr;
    const int result = reader.GetObjectFromFile(object);
    std::unique_ptr<WQMessageBase> owned(object);
    if (result == kWQObjEnd) return frames;
    if (result == kWQObjOk && owned != nullptr) {
      Frame frame;
      frame.at = at;
      if (file.Seek(0, SEEK_CUR, &frame.end).IsError()) return frames;
      if (owned->getTagID() == Indexing::IdxLiveUpdateReq::kTag) {
        auto& req = static_cast<Indexing::IdxLiveUpdateReq&>(*owned);
        frame.update = true;
        frame.id = I2::tx::TransactionId(req);
        frame.payload = PayloadOf(req);
      } else if (owned->getTagID() == Indexing::LiveUpdateHeader::kTag) {
        frame.id = I2::tx::HeaderFolderId(*owned);
      }
      frames.push_back(frame);
      continue;
    }
    if (result == kWQObjUndecodable) continue;
    int64_t next = 0;
    bool cutShort = false;
    if (result != kWQObjDamaged || reader.FindNextRecord(at, next, cutShort) != kWQObjOk)
      return frames;
  }
}

struct FolderFile {
  int64_t folder = 0;
  std::string path;  // its transactions.al
  std::vector<Frame> frames;
};

// What the database folder holds, read outside the code under test.
struct Store {
  std::vector<FolderFile> folders;  // by folder number
  uint64_t bytes = 0;               // of every file

  const FolderFile* Folder(int64_t folder) const {
    for (const FolderFile& f : folders)
      if (f.folder == folder) return &f;
    return nullptr;
  }
};

Store ReadStore(const std::string& dbDir) {
  Store store;
  std::error_code ec;
  if (!fs::is_directory(dbDir, ec)) return store;
  for (const fs::directory_entry& entry : fs::directory_iterator(dbDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file(ec)) store.bytes += entry.file_size(ec);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    FolderFile folder;
    folder.folder = std::atoll(name.c_str());
    folder.path = (entry.path() / kLogName).string();
    if (folder.folder <= 0) continue;
    if (fs::exists(folder.path, ec)) store.bytes += fs::file_size(folder.path, ec);
    folder.frames = ReadFrames(folder.path);
    store.folders.push_back(std::move(folder));
  }
  std::sort(store.folders.begin(), store.folders.end(),
            [](const FolderFile& a, const FolderFile& b) { return a.folder < b.folder; });
  return store;
}

// What a loop of GetTransaction handed out from a start id.
struct Load {
  int64_t from = 0;
  std::vector<std::pair<int64_t, std::string>> got;  // id, payload
  bool upToDate = false;
  bool failed = false;
  int64_t failedAt = 0;
  std::string error;
  std::string log;  // the handler's lines written meanwhile
  uint64_t bytesRead = 0;
};

// Whether a line of log naming the database names id: the id itself in
// brackets, or two bracketed ids below and above it (an id wanted and the
// one the hand-out went on with).
bool LogNames(const std::string& log, int64_t id) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    if (line.find("[bs:db]") == std::string::npos) continue;
    std::vector<int64_t> ids;
    for (size_t open = line.find('['); open != std::string::npos; open = line.find('[', open + 1)) {
      const size_t close = line.find(']', open);
      if (close == std::string::npos) break;
      const std::string text = line.substr(open + 1, close - open - 1);
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
        ids.push_back(std::atoll(text.c_str()));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) return true;
      for (size_t j = 0; j < ids.size(); ++j)
        if (ids[i] < id && id < ids[j]) return true;
    }
  }
  return false;
}

// What a failed load said, in a few words.
std::string FailureKind(const std::string& error) {
  if (error.find("Can't restore/load all") != std::string::npos) return "ids not covered";
  if (error.find("is corrupted") != std::string::npos) return "file corrupted";
  if (error.find("nothing handed out") != std::string::npos) return "nothing handed out";
  if (error.find("Can't find transaction") != std::string::npos) return "id not found";
  const size_t errnoAt = error.find("[errno ");
  return errnoAt == std::string::npos ? "other" : error.substr(errnoAt, error.find(']', errnoAt) - errnoAt + 1);
}

enum class Fate {
  kIntact,
  kDamaged,           // its record was hit by damage
  kLost,              // its record is gone, with a trace left
  kLostWithoutTrace,  // gone with no trace: a file cut at a record's start, the folder gone
};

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

struct Acked {
  std::string payload;
  Fate fate = Fate::kIntact;
  int64_t folder = 0;  // lost without a trace from that folder's file; 0: the whole store
};

class History {
 public:
  History(const std::string& folder, Choices& choices);
  ~History();
  HistoryOutcome Run(int maxSteps);

 private:
  // Steps.
  void Step();
  void LayEarlierRelease();
  void Append(I2::DBTransactionHandler& handler, const char* why);
  void Acknowledge(int64_t id, const std::string& payload);
  void Rollover();
  void Restart(const char* why);
  void Jump();
  void Reset();
  void CutStep();
  void Damage();
  void LoseProperties();
  void OlderProperties();
  void SeedFromMedia();
  void NewEpoch();
  int64_t HighestKnown() const;
  // The last id the properties on disk name (0 when they name none).
  int64_t PropsLastId() const;

  // The oracle.
  void Check(bool full);
  std::vector<int64_t> Starts(const Store& store, int64_t last);
  Load LoadFrom(I2::DBTransactionHandler& handler, int64_t from);
  void Judge(const Load& load, const Store& store, const char* phase);
  bool Traceless(int64_t id, const Store& store) const;
  // The runs of ids from..to that are not intact acknowledged ones, as
  // their kinds and lengths ("damaged x2", "never acknowledged x9").
  std::string Shape(int64_t from, int64_t to) const;
  void CheckStoredOnce(const Store& store);

  std::unique_ptr<I2::DBTransactionHandler> NewHandler();
  std::unique_ptr<I2::DBTransactionHandler> Started(const char* phase);
  std::string LogFrom(uint64_t offset) const;
  uint64_t LogSize() const;
  void Note(const std::string& line) { steps_.push_back(line); }
  void Fail(const std::string& what);

  Choices& choices_;
  const std::string folder_;
  const std::string liveRoot_;
  const std::string dbDir_;
  ScriptedUpdater central_;
  I2::TransactionHandlerServices services_;
  StoreCutOs os_;
  FXOsOverride seam_;
  const int savedLevel_;
  EvDebugFileInstance logInstance_;
  EvDebug logger_;
  std::unique_ptr<ThLvlEvDebugFileInstance> logRedirect_;
  std::unique_ptr<I2::DBTransactionHandler> handler_;  // null while the process is down

  // The model.
  int epoch_ = 0;
  int appends_ = 0;
  std::map<int64_t, Acked> acked_;  // this epoch's acknowledged ids
  std::set<std::string> maybe_;     // payloads that may be stored
  std::set<int64_t> marks_;         // ids around jumps and damage
  std::map<int64_t, int64_t> unackedGone_;  // stored, never acknowledged, cut away: id -> folder
  std::vector<std::pair<int64_t, int64_t>> jumpsGone_;  // ids of recorded jumps a cut took away
  bool propsTampered_ = false;      // properties damaged, lost or older this epoch
  std::string savedProps_;          // an earlier copy of the properties ("" none)

  int64_t lastId_ = 0;  // the last id of the check under way
  int64_t seeded_ = 0;  // a seed from media left no trace of the ids up to it
  std::string failure_;
  std::vector<std::string> steps_;
};

History::History(const std::string& folder, Choices& choices)
    : choices_(choices),
      folder_(folder),
      liveRoot_(folder + "/live"),
      dbDir_(folder + "/live/bs/db"),
      os_(folder + "/live"),
      seam_(os_),
      savedLevel_(EvDebug::getDebugLevel()) {
  fs::create_directories(liveRoot_);
  services_.updater = &central_;
  services_.clientName = "client1";
  services_.sendAudit = [](std::unique_ptr<I2::Utils::genericAudit>) {};
  EvDebug::SetDebugLevel(1);
  if (logger_.initialize(&logInstance_, EvDebug::getLogId("store_history"), 1024, false,
                         (folder + "/logs").c_str()))
    logRedirect_ = std::make_unique<ThLvlEvDebugFileInstance>(&logInstance_);
}

History::~History() {
  handler_.reset();
  logRedirect_.reset();
  EvDebug::SetDebugLevel(savedLevel_);
}

void History::Fail(const std::string& what) {
  if (failure_.empty()) failure_ = what;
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
  return std::make_unique<I2::DBTransactionHandler>(I2::db_id_t("bs", "db"), liveRoot_, services_);
}

std::unique_ptr<I2::DBTransactionHandler> History::Started(const char* phase) {
  auto handler = NewHandler();
  CZuError err = handler->InitHandler();
  if (err.IsError()) {
    Fail(std::string("[start fails] a start (") + phase + ") failed: " + err.AsString());
    return nullptr;
  }
  if (handler->Renumberings() > 0) NewEpoch();
  return handler;
}

HistoryOutcome History::Run(int maxSteps) {
  if (choices_.Below(3) == 0) LayEarlierRelease();
  handler_ = Started("first");
  for (int i = 0; i < maxSteps && failure_.empty() && !choices_.Done(); ++i) Step();
  if (failure_.empty()) Check(true);
  handler_.reset();
  return HistoryOutcome{failure_, steps_};
}

void History::Step() {
  if (handler_ == nullptr) {
    handler_ = Started("after a failed start");
    if (handler_ == nullptr) return;
  }
  const uint32_t what = choices_.Below(40);
  if (what < 18) return Append(*handler_, "append");
  if (what < 21) return Rollover();
  if (what < 23) return Restart("restart");
  if (what < 24) return Jump();
  if (what < 25) return choices_.Below(3) == 0 ? Reset() : Append(*handler_, "append");
  if (what < 30) return CutStep();
  if (what < 33) return Damage();
  if (what < 34) return LoseProperties();
  if (what < 35) return OlderProperties();
  if (what < 36) return choices_.Below(2) == 0 ? SeedFromMedia() : Rollover();
  if (what < 38) {
    savedProps_ = Slurp(dbDir_ + "/" + kPropsName);
    return Append(*handler_, "append after saving the properties");
  }
  Check(false);
}

// The layouts earlier releases left when a rollover was cut between making
// folder N and putting its properties in place: the numbering went on in
// folder 1 from N and past it, N left empty (and once more at a second
// cut), or a later release took N up and numbered on in it.
void History::LayEarlierRelease() {
  const int64_t a = 4 + choices_.Below(10);  // folder 1 holds 1..a
  const uint32_t variant = choices_.Below(4);
  const int64_t n1 = 2 + choices_.Below(static_cast<uint32_t>(a - 2));
  const int64_t n2 = n1 + 1 + choices_.Below(static_cast<uint32_t>(a - n1));
  const int64_t b = a + 1 + choices_.Below(4);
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
    const std::string dir = dbDir_ + "/" + std::to_string(folder);
    fs::create_directories(dir);
    CZuFile file;
    (void)file.Open(dir + "/" + kLogName, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    WQMessageBaseFileHandler writer(&file);
    Indexing::LiveUpdateHeader header;
    I2::tx::SetHeaderFolderId(header, folder);
    (void)writer.AddObjectToFile(header);
    for (int64_t id : ids) {
      const std::string payload = "/laid/" + std::to_string(id);
      auto req = Request(payload);
      I2::tx::SetTransactionId(*req, id);
      (void)writer.AddObjectToFile(*req);
      acked_[id] = Acked{payload};
    }
    layout += " " + std::to_string(folder) + ":" +
              (ids.empty() ? std::string("empty")
                           : std::to_string(ids.front()) + ".." + std::to_string(ids.back()));
    marks_.insert({folder - 1, folder, folder + 1});
  }
  std::ofstream(dbDir_ + "/" + kPropsName, std::ios::trunc)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>"
      << "<Indexing_LiveLogsProps currentFolderId=\"" << propsFolder << "\" transactionId=\""
      << propsLast << "\"/>";
  Note("laid an earlier release's layout:" + layout + ", properties (" +
       std::to_string(propsFolder) + ", " + std::to_string(propsLast) + ")");
}

void History::Append(I2::DBTransactionHandler& handler, const char* why) {
  const std::string payload = "/e" + std::to_string(epoch_) + "/u" + std::to_string(++appends_);
  auto req = Request(payload);
  int64_t id = 0;
  CZuError err = handler.AddNewTransaction(*req, id);
  if (err.IsError()) {
    maybe_.insert(payload);
    Note(std::string(why) + ": failed: " + err.AsString());
    return;
  }
  Note(std::string(why) + ": " + std::to_string(id) + " " + payload);
  Acknowledge(id, payload);
  // An append whose properties could not be written counts; only its
  // record tells of it then.
  if (PropsLastId() < id) propsTampered_ = true;
}

int64_t History::PropsLastId() const {
  const std::string text = Slurp(dbDir_ + "/" + kPropsName);
  const std::string key = "transactionId=\"";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + key.size());
}

// An acknowledged id is numbered above every id acknowledged before in the
// epoch, unless the properties were tampered with and every such id's
// record was hit: then nothing in the store tells of them.
void History::Acknowledge(int64_t id, const std::string& payload) {
  const auto above = acked_.lower_bound(id);
  bool excused = propsTampered_;
  for (auto it = above; it != acked_.end(); ++it)
    if (it->second.fate == Fate::kIntact) excused = false;
  if (above != acked_.end() && !excused) {
    Fail("[numbered twice] append acknowledged as " + std::to_string(id) + " while " +
         std::to_string(above->first) + " (" + FateName(above->second.fate) +
         ") was acknowledged before");
    return;
  }
  for (auto it = above; it != acked_.end(); ++it) maybe_.insert(it->second.payload);
  acked_.erase(above, acked_.end());
  acked_[id] = Acked{payload};
}

void History::Rollover() {
  int64_t last = 0;
  CZuError err = handler_->RollOverTransactionFolder(last);
  Note("rollover: " + (err.IsError() ? "failed: " + err.AsString() : std::to_string(last)));
}

void History::Restart(const char* why) {
  handler_.reset();
  Note(why);
  handler_ = Started(why);
}

int64_t History::HighestKnown() const {
  int64_t highest = acked_.empty() ? 0 : acked_.rbegin()->first;
  if (handler_ != nullptr) highest = std::max(highest, handler_->GetLatestTransactionId());
  return highest;
}

void History::Jump() {
  const int64_t last = HighestKnown();
  central_.committed = last + 1 + choices_.Below(30);
  central_.known = true;
  marks_.insert({last, last + 1, central_.committed, central_.committed + 1});
  Restart(("the central server jumps to " + std::to_string(central_.committed)).c_str());
}

void History::Reset() {
  central_.committed = I2::kTransactionIdResetLimit + 1 + choices_.Below(100);
  central_.known = true;
  Restart(("the central server holds " + std::to_string(central_.committed)).c_str());
}

void History::NewEpoch() {
  for (const auto& [id, acked] : acked_) maybe_.insert(acked.payload);
  acked_.clear();
  marks_.clear();
  unackedGone_.clear();
  jumpsGone_.clear();
  propsTampered_ = false;
  savedProps_.clear();
  seeded_ = 0;
  ++epoch_;
  Note("the numbering starts again (epoch " + std::to_string(epoch_) + ")");
}

// A cut at the k-th mutating call of an append, a rollover or a start:
// that call fails alone, or the process stops there and starts again.
void History::CutStep() {
  const bool stop = choices_.Below(2) == 0;
  const uint64_t at = 1 + choices_.Below(14);
  const uint32_t what = choices_.Below(8);
  os_.Arm(stop ? StoreCutOs::Cut::kStop : StoreCutOs::Cut::kFailOne, at);
  const std::string cut = std::string(stop ? "stop" : "fail") + " at call " + std::to_string(at);
  if (what < 4) {
    Append(*handler_, ("append, " + cut).c_str());
  } else if (what < 6) {
    int64_t last = 0;
    CZuError err = handler_->RollOverTransactionFolder(last);
    Note("rollover, " + cut + ": " + (err.IsError() ? "failed: " + err.AsString() : std::to_string(last)));
  } else {
    if (what == 7) {
      central_.committed = I2::kTransactionIdResetLimit + 1 + choices_.Below(100);
      central_.known = true;
    }
    handler_.reset();
    auto handler = NewHandler();
    CZuError err = handler->InitHandler();
    const std::string call = os_.CutCall();
    Note(std::string(what == 7 ? "start past the limit, " : "start, ") + cut + ": " +
         (err.IsError() ? "failed: " + err.AsString() : "started"));
    // Removing what an earlier cut left is worth a try, never a refusal.
    // (A reset's removal of the old numbering refuses until it succeeds.)
    if (!stop && what != 7 && err.IsError() &&
        (call.rfind("rmdir ", 0) == 0 || call.rfind("unlink ", 0) == 0))
      Fail("[failed removal refuses] the start failed as one removal failed (" + call +
           "): " + err.AsString());
    if (what == 7 && (os_.CutHit() || handler->Renumberings() > 0)) NewEpoch();
    else if (!err.IsError() && handler->Renumberings() > 0) NewEpoch();
    handler_ = std::move(handler);
  }
  const bool hit = os_.CutHit();
  Note("  cut " + (hit ? os_.CutCall() : std::string("nothing")));
  os_.Arm(StoreCutOs::Cut::kNone, 0);
  if (stop && hit) Restart("restart after the stop");
}

// Bytes flipped, zeroed or cut at any offset of any file of the store,
// then a restart.
void History::Damage() {
  handler_.reset();
  const Store before = ReadStore(dbDir_);
  std::vector<std::string> files;
  for (const FolderFile& f : before.folders)
    if (fs::exists(f.path)) files.push_back(f.path);
  if (fs::exists(dbDir_ + "/" + kPropsName)) files.push_back(dbDir_ + "/" + kPropsName);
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
        1 + (choices_.Below(2) == 0 ? choices_.Below(static_cast<uint32_t>(std::min<size_t>(room, 4)))
                                    : choices_.Below(static_cast<uint32_t>(room)));
    const char mask = static_cast<char>(1 + choices_.Below(255));
    for (size_t i = offset; i < offset + length; ++i)
      bytes[i] = kind == 0 ? static_cast<char>(bytes[i] ^ mask) : '\0';
    what = std::string(kind == 0 ? "flipped " : "zeroed ") + std::to_string(length) + " bytes at " +
           std::to_string(offset);
  }
  Spit(path, bytes);
  if (folder == nullptr) propsTampered_ = true;
  std::string hit;
  const Store after = ReadStore(dbDir_);
  const FolderFile* now = folder != nullptr ? after.Folder(folder->folder) : nullptr;
  for (const Frame& frame : folder != nullptr ? folder->frames : std::vector<Frame>{}) {
    if (!frame.update) continue;
    bool readable = false;
    for (const Frame& kept : now != nullptr ? now->frames : std::vector<Frame>{})
      readable = readable || (kept.at == frame.at && kept.update && kept.id == frame.id);
    auto acked = acked_.find(frame.id);
    const bool gone = kind == 2 && frame.at >= static_cast<int64_t>(offset);
    // A record stored by an append that was never acknowledged leaves no
    // trace either when a cut takes it.
    if (!readable && gone && acked == acked_.end()) unackedGone_[frame.id] = folder->folder;
    if (readable || acked == acked_.end() || acked->second.payload != frame.payload ||
        acked->second.fate != Fate::kIntact)
      continue;
    acked->second.fate = gone ? Fate::kLostWithoutTrace : Fate::kDamaged;
    acked->second.folder = folder->folder;
    marks_.insert({frame.id - 1, frame.id, frame.id + 1});
    hit += " " + std::to_string(frame.id);
  }
  if (kind == 2 && folder != nullptr) {
    // A cut that takes a record of a jump away leaves no trace of the ids
    // the jump passed.
    int64_t previous = 0;
    for (const Frame& frame : folder->frames) {
      if (frame.update) previous = std::max(previous, frame.id);
      const bool jump = !frame.update && (frame.at > 0 || frame.id != folder->folder);
      if (jump && frame.at >= static_cast<int64_t>(offset) && frame.id > 1)
        jumpsGone_.emplace_back(previous > 0 ? previous + 1 : std::min(folder->folder, frame.id - 1),
                                frame.id - 1);
    }
    // A cut also takes the trace of the records hit before past it.
    int64_t kept = 0;
    for (const Frame& frame : now != nullptr ? now->frames : std::vector<Frame>{})
      if (frame.update) kept = std::max(kept, frame.id);
    for (auto& [id, acked] : acked_)
      if (acked.folder == folder->folder && acked.fate != Fate::kIntact && id > kept)
        acked.fate = Fate::kLostWithoutTrace;
  }
  Note("damage: " + what + " of " + path.substr(dbDir_.size() + 1) +
       (hit.empty() ? std::string() : ", hitting" + hit));
  Restart("restart");
}

void History::LoseProperties() {
  handler_.reset();
  std::error_code ec;
  fs::remove(dbDir_ + "/" + kPropsName, ec);
  propsTampered_ = true;
  Restart("the properties are lost; restart");
}

void History::OlderProperties() {
  if (savedProps_.empty()) return Rollover();
  handler_.reset();
  Spit(dbDir_ + "/" + kPropsName, savedProps_);
  propsTampered_ = true;
  Restart("an older copy of the properties is put back; restart");
}

// The database folder is gone (a machine new to it) and the central server
// knows it: nothing comes from media, and the numbering goes on above the
// server's id.
void History::SeedFromMedia() {
  handler_.reset();
  fs::remove_all(dbDir_);
  for (auto& [id, acked] : acked_) {
    acked.fate = Fate::kLostWithoutTrace;
    acked.folder = 0;
  }
  central_.committed = HighestKnown() + choices_.Below(4);
  central_.known = true;
  seeded_ = central_.committed;
  propsTampered_ = true;
  savedProps_.clear();
  marks_.insert({central_.committed, central_.committed + 1});
  Restart(("seeded from media with the central server at " + std::to_string(central_.committed))
              .c_str());
}

// The oracle ------------------------------------------------------------------

std::vector<int64_t> History::Starts(const Store& store, int64_t last) {
  std::set<int64_t> all = marks_;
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
  for (const auto& [id, acked] : acked_)
    if (acked.fate != Fate::kIntact) all.insert({id - 1, id, id + 1});
  std::vector<int64_t> rest;
  for (int64_t id : all)
    if (id > 1 && id < last) rest.push_back(id);
  std::vector<int64_t> starts = {1, last, last + 1};
  while (!rest.empty() && starts.size() < kStartsPerCheck) {
    const size_t pick = choices_.Below(static_cast<uint32_t>(rest.size()));
    starts.push_back(rest[pick]);
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

Load History::LoadFrom(I2::DBTransactionHandler& handler, int64_t from) {
  lastId_ = handler.GetLatestTransactionId();
  Load load;
  load.from = from;
  const uint64_t logAt = LogSize();
  const uint64_t readAt = os_.BytesRead();
  for (int64_t want = from; load.got.size() < 100000;) {
    std::unique_ptr<Indexing::IdxLiveUpdateReq> next;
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
  return load;
}

std::string History::Shape(int64_t from, int64_t to) const {
  std::set<std::string> runs;
  std::string kind;
  int64_t length = 0;
  auto close = [&] {
    if (length > 0) runs.insert(kind + " x" + (length > 2 ? std::string("3+") : std::to_string(length)));
    length = 0;
  };
  for (int64_t id = from; id <= to && id - from < 1000; ++id) {
    auto acked = acked_.find(id);
    const std::string now = acked == acked_.end() ? "never acknowledged"
                            : acked->second.fate == Fate::kIntact ? std::string()
                                                                  : FateName(acked->second.fate);
    if (now != kind) close();
    kind = now;
    if (!now.empty()) ++length;
  }
  close();
  std::string shape;
  for (const std::string& run : runs) shape += (shape.empty() ? "" : ", ") + run;
  return shape.empty() ? "nothing missing" : shape;
}

bool History::Traceless(int64_t id, const Store& store) const {
  auto acked = acked_.find(id);
  auto unacked = unackedGone_.find(id);
  int64_t from = 0;
  if (acked != acked_.end() && acked->second.fate == Fate::kLostWithoutTrace)
    from = acked->second.folder;
  else if (acked == acked_.end() && unacked != unackedGone_.end())
    from = unacked->second;
  else
    return false;
  if (from == 0) return true;
  const FolderFile* folder = store.Folder(from);
  if (folder == nullptr) return true;
  for (const Frame& frame : folder->frames)
    if (frame.update && frame.id > id) return false;
  return true;
}

void History::Judge(const Load& load, const Store& store, const char* phase) {
  const std::string from = std::string(phase) + " load from " + std::to_string(load.from);
  std::set<int64_t> handed;
  int64_t previous = load.from - 1;
  for (const auto& [id, payload] : load.got) {
    if (id <= previous)
      return Fail("[handed out twice] " + from + " handed out " + std::to_string(id) + " after " +
                  std::to_string(previous));
    previous = id;
    handed.insert(id);
    auto acked = acked_.find(id);
    // A hit record whose id nothing else in the store tells of may be
    // numbered again by an append that failed.
    const bool renumbered = acked != acked_.end() && acked->second.fate != Fate::kIntact &&
                            propsTampered_ && maybe_.count(payload) > 0;
    if (acked != acked_.end() && acked->second.payload != payload && !renumbered)
      return Fail("[numbered twice] " + from + " handed out " + std::to_string(id) + " as " +
                  payload + ", acknowledged as " + acked->second.payload);
    if (acked == acked_.end() && maybe_.count(payload) == 0)
      return Fail("[never appended] " + from + " handed out " + std::to_string(id) + " as " +
                  payload);
  }
  const int64_t lastHanded = load.got.empty() ? 0 : load.got.back().first;
  const int64_t end = load.failed ? load.failedAt : kNoEnd;
  for (const auto& [id, acked] : acked_) {
    if (id < load.from || id >= end || handed.count(id) > 0) continue;
    if (acked.fate == Fate::kIntact && id > lastHanded)
      return Fail("[intact id not handed out] " + from + " went up to date without " +
                  std::to_string(id));
    if (acked.fate == Fate::kIntact)
      return Fail("[intact id stepped over] " + from + " stepped over " + std::to_string(id));
    if (id < lastHanded && !LogNames(load.log, id))
      return Fail("[stepped over without a line] " + from + " stepped over " +
                  std::to_string(id) + " (" + FateName(acked.fate) + ") without a line naming it");
  }
  if (load.failed) {
    int64_t readable = 0;
    for (const auto& [id, acked] : acked_)
      if (id >= load.failedAt && acked.fate == Fate::kIntact && readable == 0) readable = id;
    bool waits = load.failedAt <= seeded_;
    for (const auto& [id, acked] : acked_)
      if (id >= load.failedAt && Traceless(id, store)) waits = true;
    // A load fails as a whole when what it would read holds such a gap
    // anywhere.
    for (const auto& [id, folder] : unackedGone_)
      if (id >= load.failedAt && Traceless(id, store)) waits = true;
    int64_t gapLow = 1;
    for (const auto& [id, acked] : acked_)
      if (id < load.failedAt && acked.fate == Fate::kIntact) gapLow = id + 1;
    for (const auto& [first, last] : jumpsGone_)
      if (last >= gapLow) waits = true;
    // So does an id lost without a trace right below it: the gap it left
    // runs on to the id the load failed at.
    for (auto it = acked_.lower_bound(load.failedAt); it != acked_.begin();) {
      --it;
      if (it->second.fate == Fate::kIntact) break;
      if (Traceless(it->first, store)) waits = true;
    }
    if (readable > 0 && !waits)
      return Fail("[load fails: " + FailureKind(load.error) + "; " +
                  Shape(load.failedAt, lastId_) + "] " + from + " failed at " +
                  std::to_string(load.failedAt) + " with " + std::to_string(readable) +
                  " intact beyond: " + load.error);
  }
  if (load.from == 1 && load.bytesRead > kReadsPerStoredByte * store.bytes + kReadSlack)
    Fail("[reads too much] " + from + " read " + std::to_string(load.bytesRead) +
         " bytes of a store of " + std::to_string(store.bytes));
}

void History::CheckStoredOnce(const Store& store) {
  std::map<int64_t, std::string> seen;
  for (const FolderFile& f : store.folders) {
    for (const Frame& frame : f.frames) {
      if (!frame.update) continue;
      auto [it, fresh] = seen.emplace(frame.id, frame.payload);
      if (!fresh)
        return Fail("[numbered twice] " + std::to_string(frame.id) + " is stored as " + it->second +
                    " and as " + frame.payload + " (folder " + std::to_string(f.folder) + ")");
    }
  }
}

// From each start of interest: fresh handlers; then one more append, the
// appending handler's own loads, and fresh handlers again.
void History::Check(bool full) {
  handler_.reset();
  Note(full ? "final check" : "check");
  Store store = ReadStore(dbDir_);
  CheckStoredOnce(store);
  auto probe = Started("check");
  if (probe == nullptr || !failure_.empty()) return;
  std::vector<int64_t> starts = Starts(store, probe->GetLatestTransactionId());
  probe.reset();
  for (int64_t from : starts) {
    auto handler = Started("check");
    if (handler == nullptr) return;
    Judge(LoadFrom(*handler, from), store, "fresh");
    if (!failure_.empty()) return;
  }
  handler_ = Started("check");
  if (!full || handler_ == nullptr) return;
  Append(*handler_, "one more append");
  store = ReadStore(dbDir_);
  CheckStoredOnce(store);
  starts = Starts(store, handler_->GetLatestTransactionId());
  for (int64_t from : starts) {
    Judge(LoadFrom(*handler_, from), store, "appending handler's");
    if (!failure_.empty()) return;
  }
  for (int64_t from : starts) {
    auto handler = Started("check after the append");
    if (handler == nullptr) return;
    Judge(LoadFrom(*handler, from), store, "restarted");
    if (!failure_.empty()) return;
  }
}

}  // namespace

HistoryOutcome RunHistory(const std::string& folder, Choices& choices, int maxSteps) {
  History history(folder, choices);
  return history.Run(maxSteps);
}

}  // namespace transactions_test
