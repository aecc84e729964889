/*
 * ReadStore finds the numbered folders of a database, ReadFrames splits each log into readable
 * frames and damaged stretches, and the folders end up sorted by number. Layout and BytesFrom rely
 * on that sorting, and Layout also on frames and stretches being in file order. In the other
 * direction, LayFolder and LayProperties write logs and properties that these readers take back.
 * Payloads travel as the single browse path that Request sets and PayloadOf reads.
 */
#include "store_files.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "foundation/file.h"
#include "live_update_requests.h"
#include "messages/message_file_handler.h"
#include "transactions/live_update_fields.h"

namespace transactions_test {

namespace fs = std::filesystem;

namespace {

// The whole frames of bytes from at to end: a frame is "WQOB", its
// payload's length (little-endian) and checksum, then the payload.
int64_t WholeFrames(const std::string& bytes, int64_t at, int64_t end) {
  // Only magic and length are checked, not the checksum, since damaged frames are what is being
  // counted. In a 50-byte stretch, a payload of 20 makes a 32-byte frame; a second frame claiming
  // 30 would end at 74, so the walk stops at 32 and the leftover adds one: 2.
  int64_t frames = 0;
  while (at + 12 <= end && bytes.compare(static_cast<size_t>(at), 4, "WQOB") == 0) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= uint32_t{static_cast<unsigned char>(bytes[static_cast<size_t>(at) + 4 + i])}
                << (8 * i);
    if (at + 12 + static_cast<int64_t>(length) > end) break;
    at += 12 + length;
    ++frames;
  }
  return frames + (at < end ? 1 : 0);
}

// The readable records of a folder file, in file order, read past damage
// as the object file's reader finds its next record, and the damaged
// stretches between.
void ReadFrames(FolderFile& folder) {
  CZuFile file;
  if (file.Open(folder.path, O_RDONLY, 0).IsError()) return;
  WQMessageBaseFileHandler reader(&file);
  for (;;) {
    int64_t at = 0;
    // The record's start must be taken before the read moves the position; both frames and the
    // search past damage need it.
    if (file.Seek(0, SEEK_CUR, &at).IsError()) return;
    WQMessageBase* object = nullptr;
    const int result = reader.GetObjectFromFile(object);
    // Ownership is taken at once, so the object is freed on every path out of this iteration.
    std::unique_ptr<WQMessageBase> owned(object);
    if (result == kWQObjEnd) return;
    if (result == kWQObjOk && owned != nullptr) {
      Frame frame;
      frame.at = at;
      if (file.Seek(0, SEEK_CUR, &frame.end).IsError()) return;
      if (owned->getTagID() == Indexing::IdxLiveUpdateReq::kTag) {
        auto& req = static_cast<Indexing::IdxLiveUpdateReq&>(*owned);
        frame.update = true;
        frame.id = I2::tx::TransactionId(req);
        frame.payload = PayloadOf(req);
      } else if (owned->getTagID() == Indexing::LiveUpdateHeader::kTag) {
        frame.id = I2::tx::HeaderFolderId(*owned);
      }
      folder.frames.push_back(frame);
      continue;
    }
    // Leaves no trace in frames or stretches; the loop goes on from where the reader left the
    // file.
    if (result == kWQObjUndecodable) continue;
    int64_t next = 0;
    bool cutShort = false;
    if (result != kWQObjDamaged) return;
    // The loop does no seek of its own afterwards, so it counts on the file standing at the next
    // record when one is found.
    const int found = reader.FindNextRecord(at, next, cutShort);
    if (found != kWQObjOk && found != kWQObjEnd) return;
    Stretch stretch;
    stretch.at = at;
    stretch.torn = found == kWQObjEnd && cutShort;
    // With no record left, the stretch is made to reach the file's end.
    if (found == kWQObjEnd && file.Size(next).IsError()) return;
    stretch.end = next;
    stretch.count = WholeFrames(Slurp(folder.path), at, next);
    folder.stretches.push_back(stretch);
    if (found != kWQObjOk) return;
  }
}

uint64_t FolderBytes(const fs::path& dir) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
  return bytes;
}

int64_t PropsField(const std::string& dbDir, const std::string& name) {
  const std::string text = Slurp(dbDir + "/" + kStorePropsName);
  const std::string key = name + "=\"";
  const size_t at = text.find(key);
  // atoll stops at the closing quote, so transactionId="42" gives 42. A missing file reads as
  // empty text and gives 0.
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + key.size());
}

}  // namespace

const Stretch* FolderFile::StretchAt(int64_t at) const {
  for (const Stretch& stretch : stretches)
    if (stretch.at <= at && at < stretch.end) return &stretch;
  return nullptr;
}

const FolderFile* Store::Folder(int64_t folder) const {
  for (const FolderFile& f : folders)
    if (f.folder == folder) return &f;
  return nullptr;
}

uint64_t Store::BytesFrom(int64_t from) const {
  uint64_t bytes = propsBytes;
  int64_t below = 0;  // the last folder numbered at or below from
  // Ascending order makes the last match the highest. With folders 1, 101 and 201 and from 150,
  // below is 101, so 101 and 201 count, and 1 only if it holds an update numbered 150 or more.
  for (const FolderFile& f : folders)
    if (f.folder <= from) below = f.folder;
  for (const FolderFile& f : folders) {
    bool needed = f.folder == below || &f == &folders.back();
    for (const Frame& frame : f.frames) needed = needed || (frame.update && frame.id >= from);
    if (needed) bytes += f.bytes;
  }
  return bytes;
}

Store ReadStore(const std::string& dbDir) {
  Store store;
  std::error_code ec;
  if (!fs::is_directory(dbDir, ec)) return store;
  for (const fs::directory_entry& entry : fs::directory_iterator(dbDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file(ec)) {
      store.bytes += entry.file_size(ec);
      if (name == kStorePropsName) store.propsBytes = entry.file_size(ec);
    }
    // Only names made wholly of digits are taken as folders; the check further down also drops
    // number 0.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    FolderFile folder;
    folder.folder = std::atoll(name.c_str());
    folder.path = (entry.path() / kStoreLogName).string();
    if (folder.folder <= 0) continue;
    folder.bytes = FolderBytes(entry.path());
    folder.hasFile = fs::exists(folder.path, ec);
    store.bytes += folder.bytes;
    ReadFrames(folder);
    store.folders.push_back(std::move(folder));
  }
  // Directory iteration has no set order, and BytesFrom takes the last element as the newest
  // folder.
  std::sort(store.folders.begin(), store.folders.end(),
            [](const FolderFile& a, const FolderFile& b) { return a.folder < b.folder; });
  return store;
}

// Folder 1 holding its header, updates 1 to 3, a stretch of count 2 and update 6 gives "
// 1:1..3,~2,6". A folder with nothing to show gives "-".
std::string Layout(const Store& store) {
  std::string layout;
  for (const FolderFile& f : store.folders) {
    layout += " " + std::to_string(f.folder) + ":";
    std::string runs;
    int64_t first = 0, last = 0;
    auto close = [&] {
      // first at 0 means no run is open, which makes a repeated close harmless.
      if (first == 0) return;
      runs += (runs.empty() ? "" : ",") + std::to_string(first) +
              (last > first ? ".." + std::to_string(last) : std::string());
      first = 0;
    };
    size_t stretch = 0;
    auto stretchesBefore = [&](int64_t at) {
      // The index is shared by all calls for this folder and only moves forward, so each stretch
      // is printed once.
      for (; stretch < f.stretches.size() && f.stretches[stretch].at < at; ++stretch) {
        close();
        const Stretch& s = f.stretches[stretch];
        runs +=
            (runs.empty() ? "~" : ",~") + (s.torn ? std::string("torn") : std::to_string(s.count));
      }
    };
    for (const Frame& frame : f.frames) {
      stretchesBefore(frame.at);
      if (!frame.update) {
        // The folder's own header at the file's start is expected and left out; a header
        // elsewhere, or one naming another id, shows as a jump.
        if (frame.at == 0 && frame.id == f.folder) continue;
        close();
        runs += (runs.empty() ? ">" : ",>") + std::to_string(frame.id);
        continue;
      }
      // last outlives a closed run, so first is tested too: after damage closes 1..3, update 4
      // opens a new run.
      if (first != 0 && frame.id == last + 1) {
        last = frame.id;
        continue;
      }
      close();
      first = last = frame.id;
    }
    // Prints the stretches lying after the last readable record.
    stretchesBefore(std::numeric_limits<int64_t>::max());
    close();
    layout += runs.empty() ? "-" : runs;
  }
  return layout.empty() ? " nothing" : layout;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
  // the file closed before returning.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string PayloadOf(Indexing::IdxLiveUpdateReq& req) {
  WQMessageBase* browse = I2::tx::EraseRequest(req);
  if (browse == nullptr) return std::string();
  const std::vector<std::string> paths = I2::tx::BrowsePaths(*browse);
  return paths.empty() ? std::string() : paths[0];
}

std::unique_ptr<Indexing::IdxLiveUpdateReq> Request(const std::string& bs, const std::string& db,
                                                    const std::string& payload) {
  auto req = LiveUpdate(bs, db);
  SetBrowsePaths(*req, {payload});
  return req;
}

bool LayFolder(const std::string& dbDir, int64_t folder, const std::string& bs,
               const std::string& db, const std::vector<LaidRecord>& records) {
  const std::string dir = dbDir + "/" + std::to_string(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  CZuFile file;
  if (ec || file.Open(dir + "/" + kStoreLogName, O_WRONLY | O_CREAT | O_TRUNC, 0600).IsError())
    return false;
  WQMessageBaseFileHandler writer(&file);
  Indexing::LiveUpdateHeader header;
  I2::tx::SetHeaderFolderId(header, folder);
  // The header must come first, since Layout recognizes it by offset 0. After a failed write, the
  // && below skips all further writes.
  bool laid = writer.AddObjectToFile(header) == kWQObjOk;
  for (const LaidRecord& record : records) {
    if (record.payload.empty()) {
      Indexing::LiveUpdateHeader jump;
      I2::tx::SetHeaderFolderId(jump, record.id);
      laid = laid && writer.AddObjectToFile(jump) == kWQObjOk;
      continue;
    }
    auto req = Request(bs, db, record.payload);
    I2::tx::SetTransactionId(*req, record.id);
    laid = laid && writer.AddObjectToFile(*req) == kWQObjOk;
  }
  return laid;
}

void LayProperties(const std::string& dbDir, int64_t folder, int64_t last) {
  std::ofstream(dbDir + "/" + kStorePropsName, std::ios::trunc)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>"
      << "<Indexing_LiveLogsProps currentFolderId=\"" << folder << "\" transactionId=\"" << last
      << "\"/>";
}

int64_t PropsLastId(const std::string& dbDir) { return PropsField(dbDir, "transactionId"); }

int64_t PropsFolderId(const std::string& dbDir) { return PropsField(dbDir, "currentFolderId"); }

}  // namespace transactions_test
