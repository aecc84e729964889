// StoreIndex: reading the folder files and classifying the ids they hold.
#include "transactions/store_index.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/logging.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/dir_walkers.h"
#include "messages/message_classes.h"
#include "messages/message_file_handler.h"
#include "transactions/live_update_fields.h"

namespace I2 {

namespace {

constexpr char kFolderFileName[] = "transactions.al";
// No record is smaller: its frame and the least a message's text holds.
constexpr int64_t kSmallestRecord = 32;

CZuError ReadFailed(const FXCodeLocation& where, const std::string& path) {
  Utils::DbgLogger log;
  LM_LOG(log, -1, "Got error while reading the log file [%s]", path.c_str());
  return FXErrorUtil::ErrorErrNo(where, 1001, "Trancation file [%s] is corrupted", path.c_str());
}

}  // namespace

std::string StoreIndex::FilePath(const std::string& dbDirectory, int64_t folder) {
  return CZuPath::Append(CZuPath::Append(dbDirectory, std::to_string(folder)).str(), kFolderFileName).str();
}

const char* StoreIndex::KindText(Kind kind) {
  switch (kind) {
    case Kind::kDamaged:
      return "their records are damaged";
    case Kind::kJumped:
      return "they were numbered elsewhere";
    case Kind::kUntraced:
      return "no folder here holds them and media did not bring them back";
  }
  return "";
}

CZuError StoreIndex::ScanFolder(const std::string& folderPath, int64_t number, Folder& folder) {
  folder = Folder();
  folder.number = number;
  const std::string path = CZuPath::Append(folderPath, kFolderFileName).str();
  bool exists = false;
  CZuError err = CZuPath::Exists(path, exists);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!exists) return CZuError::Success();
  CZuFile file;
  err = file.Open(path, O_RDONLY, 0);
  if (err.IsError()) return err.Push(FX_HERE);
  folder.hasFile = true;
  Utils::DbgLogger log;
  // Whole records are read through a window; at damage a reader without
  // one looks for the next whole record, and the window starts again there.
  auto reader = std::make_unique<WQMessageBaseFileHandler>(&file);
  reader->ReadAhead();
  // Damage may run over several records: each damaged stretch stands for as
  // many records as the smallest whole update of the file (else its
  // smallest whole record, else the smallest a record can be) fits into it,
  // or as the frames chained through it hold (a torn record with records
  // written behind it), whichever is more, and at least one. Counting too
  // many passes ids over; too few would give an acknowledged one again.
  // Damage at the file's start holds its header first: no longer than the
  // header, it stands for no id (a rollover's folder cut or spoiled before
  // its first record).
  int64_t smallestUpdate = 0, smallestAny = 0;
  auto smaller = [](int64_t& smallest, int64_t bytes) {
    smallest = smallest == 0 ? bytes : std::min(smallest, bytes);
  };
  struct Span {
    size_t event;
    int64_t bytes;
    int64_t frames;
  };
  std::vector<Span> spans;
  auto settle = [&]() {
    const int64_t unit = smallestUpdate > 0 ? smallestUpdate
                         : smallestAny > 0  ? smallestAny
                                            : kSmallestRecord;
    Indexing::LiveUpdateHeader header;
    tx::SetHeaderFolderId(header, number);
    const int64_t headerBytes = std::max<int64_t>(0, WQMessageBaseFileHandler::RecordBytes(header));
    for (const Span& span : spans) {
      Event& event = folder.events[span.event];
      if (event.at == 0 && span.bytes <= headerBytes)
        event.id = 0;
      else if (event.at == 0)
        event.id = std::max<int64_t>({1, (span.bytes - headerBytes) / unit, span.frames - 1});
      else
        event.id = std::max<int64_t>({1, span.bytes / unit, span.frames});
    }
    return CZuError::Success();
  };
  for (;;) {
    const int64_t at = reader->Position();
    if (at < 0) return ReadFailed(FX_HERE, path);
    WQMessageBase* object = nullptr;
    const int result = reader->GetObjectFromFile(object);
    std::unique_ptr<WQMessageBase> owned(object);
    if (result == kWQObjEnd) return settle();
    if (result == kWQObjOk || result == kWQObjUndecodable) {
      const int64_t end = reader->Position();
      if (end > at) {
        smaller(smallestAny, end - at);
        if (owned != nullptr && owned->getTagID() == Indexing::IdxLiveUpdateReq::kTag)
          smaller(smallestUpdate, end - at);
      }
    }
    if (result == kWQObjOk && owned != nullptr) {
      if (owned->getTagID() == Indexing::IdxLiveUpdateReq::kTag) {
        folder.events.push_back({Event::Type::kRecord, tx::TransactionId(*owned), at});
      } else if (owned->getTagID() == Indexing::LiveUpdateHeader::kTag) {
        const int64_t named = tx::HeaderFolderId(*owned);
        if (at == 0 && named == number)
          folder.headerWhole = true;
        else
          folder.events.push_back({Event::Type::kJump, named, at});
      }
      continue;
    }
    if (result == kWQObjUndecodable) {
      LM_LOG(log, 0, "Skipping an unreadable record at [%lld] of [%s]", static_cast<long long>(at),
             path.c_str());
      folder.events.push_back({Event::Type::kDamaged, 1, at});
      continue;
    }
    if (result != kWQObjDamaged) return ReadFailed(FX_HERE, path);
    WQMessageBaseFileHandler finder(&file);
    int64_t next = 0;
    bool cutShort = false;
    const int found = finder.FindNextRecord(at, next, cutShort);
    if (found != kWQObjOk && found != kWQObjEnd) return ReadFailed(FX_HERE, path);
    int64_t end = next;
    if (found == kWQObjEnd && file.Size(end).IsError()) return ReadFailed(FX_HERE, path);
    int64_t frames = 0;
    if (finder.CountFrames(at, end, frames) != kWQObjOk || file.Seek(end, SEEK_SET).IsError())
      return ReadFailed(FX_HERE, path);
    spans.push_back({folder.events.size(), end - at, frames});
    folder.events.push_back({Event::Type::kDamaged, 1, at});
    if (found == kWQObjOk) {
      LM_LOG(log, 0, "Skipping the damaged record at [%lld] of [%s], going on at [%lld]",
             static_cast<long long>(at), path.c_str(), static_cast<long long>(next));
      reader = std::make_unique<WQMessageBaseFileHandler>(&file);
      reader->ReadAhead();
      continue;
    }
    LM_LOG(log, 0, "Skipping the damaged last record at [%lld] of [%s]%s", static_cast<long long>(at),
           path.c_str(), cutShort ? ": it is cut short" : "");
    return settle();
  }
}

CZuError StoreIndex::ListFolders(const std::string& dbDirectory,
                                 std::vector<std::pair<int64_t, std::string>>& folders) {
  folders.clear();
  std::vector<std::string> paths;
  CZuError err = CZuDirectory::Walk(dbDirectory, paths, 0, true, Utils::IdxLogDirWalker);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& path : paths) {
    const int64_t number = std::atoll(CZuPath::GetBaseName(path).c_str());
    if (number > 0) folders.emplace_back(number, path);
  }
  std::sort(folders.begin(), folders.end());
  return CZuError::Success();
}

CZuError StoreIndex::Scan(const std::string& dbDirectory, StoreIndex& index) {
  index = StoreIndex();
  std::vector<std::pair<int64_t, std::string>> folders;
  CZuError err = ListFolders(dbDirectory, folders);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const auto& [number, path] : folders) {
    Folder folder;
    err = ScanFolder(path, number, folder);
    if (err.IsError()) return err.Push(FX_HERE);
    index.folders_.push_back(std::move(folder));
  }
  index.Classify();
  return CZuError::Success();
}

CZuError StoreIndex::Update(const std::string& dbDirectory, const StoreIndex& earlier,
                           StoreIndex& index) {
  index = StoreIndex();
  std::vector<std::pair<int64_t, std::string>> folders;
  CZuError err = ListFolders(dbDirectory, folders);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const auto& [number, path] : folders) {
    const Folder* known = earlier.Find(number);
    if (known != nullptr && known->hasFile) {
      index.folders_.push_back(*known);
      continue;
    }
    Folder folder;
    err = ScanFolder(path, number, folder);
    if (err.IsError()) return err.Push(FX_HERE);
    index.folders_.push_back(std::move(folder));
  }
  index.uncertain_ = earlier.uncertain_;
  index.Classify();
  return CZuError::Success();
}

bool StoreIndex::SameFolders(const std::vector<std::pair<int64_t, std::string>>& listed) const {
  if (listed.size() != folders_.size()) return false;
  for (size_t i = 0; i < listed.size(); ++i)
    if (listed[i].first != folders_[i].number) return false;
  return true;
}

void StoreIndex::AddStretch(int64_t folder, int64_t first, int64_t last, Kind kind) {
  if (first < 1) first = 1;
  if (last < first) return;
  stretches_.push_back({{first, last, kind}, folder});
}

void StoreIndex::Classify() {
  readable_.clear();
  stretches_.clear();
  // The damage a folder ends with: from its first id on, a record an id.
  struct Tail {
    int64_t folder;
    int64_t first;
    int64_t records;
  };
  std::vector<Tail> tails;
  for (const Folder& folder : folders_) {
    const int64_t number = folder.number;
    bool any = false;        // an id is accounted for in this folder
    int64_t previous = 0;    // the highest one
    // A file that lost its start, header and all, is damaged before its
    // first record (a damaged header is a damaged event of its own).
    const bool lostStart = folder.hasFile && !folder.headerWhole && !folder.events.empty() &&
                           !(folder.events.front().type == Event::Type::kDamaged &&
                             folder.events.front().at == 0);
    int64_t damaged = lostStart ? 1 : 0;
    for (const Event& event : folder.events) {
      switch (event.type) {
        case Event::Type::kDamaged:
          damaged += event.id;
          break;
        case Event::Type::kRecord: {
          // Damaged records stand for as many ids as they are after the
          // last id of the file. Before its first one they may be its
          // header alone, and the ids below it may lie in an older folder
          // (a rollover that failed left the numbering there): they stay
          // untraced, so that media is asked for them. Nothing here tells
          // where the others of a gap went: a folder of them may be gone.
          if (any && event.id > previous + 1 && damaged > 0)
            AddStretch(number, previous + 1, std::min(event.id - 1, previous + damaged),
                       Kind::kDamaged);
          readable_.push_back({event.id, {number, event.at}});
          previous = any ? std::max(previous, event.id) : event.id;
          any = true;
          damaged = 0;
          break;
        }
        case Event::Type::kJump: {
          // First in a folder, a jump passed the ids from the folder's own
          // number (from 1 for a folder numbered where it went on: a seed).
          const int64_t from = any ? previous + 1 : (number < event.id ? number : 1);
          if (event.id - 1 >= from) {
            AddStretch(number, from, event.id - 1, Kind::kJumped);
            previous = any ? std::max(previous, event.id - 1) : event.id - 1;
            any = true;
          }
          damaged = 0;
          break;
        }
      }
    }
    if (damaged > 0) tails.push_back({number, any ? previous + 1 : number, damaged});
  }
  // A folder's damaged end stands for the id after its last one; the ids
  // its other damaged records may stand for are given (the numbering goes
  // on above them) but untraced, so that media is asked for them: a folder
  // that held them may be gone. Both stop short of the first id a newer
  // folder accounts for. An end nothing newer bounds was written after the
  // ids older folders account for (a rollover cut before its properties
  // let an earlier release number on in an older folder): it stands for
  // the ids above them.
  reserved_ = 0;
  reserver_ = 0;
  openRecords_ = 0;
  openAfter_ = 0;
  for (const Tail& tail : tails) {
    bool open = true;
    int64_t bound = tail.first + tail.records;
    int64_t older = 0;  // the highest id an older folder accounts for
    for (const Entry& entry : readable_) {
      if (entry.place.folder < tail.folder) older = std::max(older, entry.id);
      if (entry.place.folder > tail.folder && entry.id >= tail.first) {
        bound = std::min(bound, entry.id);
        open = false;
      }
    }
    for (const Owned& owned : stretches_) {
      if (owned.folder < tail.folder) older = std::max(older, owned.stretch.last);
      if (owned.folder > tail.folder && owned.stretch.last >= tail.first) {
        bound = std::min(bound, std::max(owned.stretch.first, tail.first));
        open = false;
      }
    }
    int64_t first = tail.first;
    if (open) {
      first = std::max(first, older + 1);
      bound = first + tail.records;
      if (openRecords_ == 0) openAfter_ = first - 1;
      openRecords_ += tail.records;
    }
    if (bound <= first) continue;
    AddStretch(tail.folder, first, first, Kind::kDamaged);
    if (bound - 1 > reserved_) {
      reserved_ = bound - 1;
      reserver_ = tail.folder;
    }
  }
  for (const auto& [folder, id] : uncertain_) AddStretch(folder, id, id, Kind::kDamaged);
  // Of two records of one id, the older folder's counts.
  std::stable_sort(readable_.begin(), readable_.end(), [](const Entry& a, const Entry& b) {
    return a.id != b.id ? a.id < b.id : a.place.folder < b.place.folder;
  });
  readable_.erase(std::unique(readable_.begin(), readable_.end(),
                              [](const Entry& a, const Entry& b) { return a.id == b.id; }),
                  readable_.end());
  std::sort(stretches_.begin(), stretches_.end(),
            [](const Owned& a, const Owned& b) { return a.stretch.first < b.stretch.first; });
  highest_ = 0;
  holder_ = 0;
  auto higher = [&](int64_t id, int64_t folder) {
    if (id > highest_ || (id == highest_ && folder > holder_)) {
      highest_ = id;
      holder_ = folder;
    }
  };
  if (!readable_.empty()) higher(readable_.back().id, readable_.back().place.folder);
  for (const Owned& owned : stretches_) higher(owned.stretch.last, owned.folder);
  higher(reserved_, reserver_);
}

int64_t StoreIndex::Newest() const { return folders_.empty() ? 0 : folders_.back().number; }

const StoreIndex::Folder* StoreIndex::Find(int64_t folder) const {
  for (const Folder& f : folders_)
    if (f.number == folder) return &f;
  return nullptr;
}

bool StoreIndex::HoldsNothing(int64_t folder) const {
  const Folder* f = Find(folder);
  return f == nullptr || (f->events.empty() && (f->headerWhole || !f->hasFile));
}

bool StoreIndex::HoldsAnyEvent() const {
  for (const Folder& f : folders_)
    if (!f.events.empty()) return true;
  return false;
}

int64_t StoreIndex::NextReadable(int64_t id, Place& place) const {
  auto it = std::lower_bound(readable_.begin(), readable_.end(), id,
                             [](const Entry& e, int64_t want) { return e.id < want; });
  if (it == readable_.end()) return 0;
  place = it->place;
  return it->id;
}

std::vector<std::pair<int64_t, int64_t>> StoreIndex::RunFrom(int64_t id, size_t count) const {
  std::vector<std::pair<int64_t, int64_t>> run;
  auto it = std::lower_bound(readable_.begin(), readable_.end(), id,
                             [](const Entry& e, int64_t want) { return e.id < want; });
  if (it == readable_.end() || it->id != id) return run;
  const Place first = it->place;
  for (; it != readable_.end() && run.size() < count; ++it) {
    if (it->place.folder != first.folder || it->place.at < first.at) break;
    if (!run.empty() && it->place.at <= run.back().second) break;
    run.emplace_back(it->id, it->place.at);
  }
  return run;
}

std::vector<StoreIndex::Stretch> StoreIndex::Unreadable(int64_t first, int64_t last) const {
  std::vector<Stretch> out;
  auto add = [&](int64_t from, int64_t to, Kind kind) {
    if (!out.empty() && out.back().kind == kind && out.back().last + 1 == from)
      out.back().last = to;
    else
      out.push_back({from, to, kind});
  };
  for (int64_t cursor = first; cursor <= last;) {
    // What covers cursor (damage before a jump), else the first stretch
    // after it.
    const Stretch* covering = nullptr;
    int64_t nextStart = last + 1;
    for (const Owned& owned : stretches_) {
      const Stretch& s = owned.stretch;
      if (s.first > cursor) {
        nextStart = std::min(nextStart, s.first);
        continue;
      }
      if (s.last < cursor) continue;
      if (covering == nullptr || (covering->kind != Kind::kDamaged && s.kind == Kind::kDamaged))
        covering = &s;
    }
    if (covering == nullptr) {
      add(cursor, nextStart - 1, Kind::kUntraced);
      cursor = nextStart;
      continue;
    }
    const int64_t to = std::min(covering->last, last);
    add(cursor, to, covering->kind);
    cursor = to + 1;
  }
  return out;
}

bool StoreIndex::HasUntraced(int64_t first, int64_t last) const {
  auto it = std::lower_bound(readable_.begin(), readable_.end(), first,
                             [](const Entry& e, int64_t want) { return e.id < want; });
  auto untraced = [&](int64_t from, int64_t to) {
    if (to < from) return false;
    for (const Stretch& s : Unreadable(from, to))
      if (s.kind == Kind::kUntraced) return true;
    return false;
  };
  int64_t cursor = first;
  for (; it != readable_.end() && it->id <= last; ++it) {
    if (untraced(cursor, it->id - 1)) return true;
    cursor = it->id + 1;
  }
  return untraced(cursor, last);
}

void StoreIndex::CarryOver(const StoreIndex& earlier) {
  for (const auto& [folder, id] : earlier.uncertain_) AddUncertain(folder, id);
}

StoreIndex::Folder& StoreIndex::FolderOf(int64_t folder) {
  for (Folder& f : folders_)
    if (f.number == folder) return f;
  Folder made;
  made.number = folder;
  made.hasFile = true;
  made.headerWhole = true;
  auto at = std::lower_bound(folders_.begin(), folders_.end(), folder,
                             [](const Folder& f, int64_t n) { return f.number < n; });
  return *folders_.insert(at, std::move(made));
}

void StoreIndex::AddRecord(int64_t folder, int64_t id, int64_t at) {
  FolderOf(folder).events.push_back({Event::Type::kRecord, id, at});
  if (readable_.empty() || id > readable_.back().id) {
    readable_.push_back({id, {folder, at}});
  } else {
    auto it = std::lower_bound(readable_.begin(), readable_.end(), id,
                               [](const Entry& e, int64_t want) { return e.id < want; });
    if (it != readable_.end() && it->id == id) return;
    readable_.insert(it, {id, {folder, at}});
  }
  if (id >= highest_) {
    highest_ = id;
    holder_ = folder;
  }
}

void StoreIndex::AddJump(int64_t folder, int64_t wentOnAt, int64_t at) {
  FolderOf(folder).events.push_back({Event::Type::kJump, wentOnAt, at});
  Classify();
}

void StoreIndex::AddUncertain(int64_t folder, int64_t id) {
  uncertain_.emplace_back(folder, id);
  AddStretch(folder, id, id, Kind::kDamaged);
  std::sort(stretches_.begin(), stretches_.end(),
            [](const Owned& a, const Owned& b) { return a.stretch.first < b.stretch.first; });
  if (id > highest_) {
    highest_ = id;
    holder_ = folder;
  }
}

void StoreIndex::AddFolder(int64_t folder) { (void)FolderOf(folder); }

}  // namespace I2
