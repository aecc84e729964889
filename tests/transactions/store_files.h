// The files of one live-update database as the store's histories read and
// lay them, outside the code under test: each folder's records (read past
// damage as the object file's reader finds its next record), the
// properties, and folder files laid the way a release left them.
// Pure functions over the files; any thread. Reads that fail give what was
// read so far; a file that cannot be laid fails the caller's check (false).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "messages/message_classes.h"

namespace transactions_test {

inline constexpr char kStoreLogName[] = "transactions.al";
inline constexpr char kStorePropsName[] = ".liveLogProps";

// One readable record of a folder file: where it lies and, for a live
// update, its id and payload; for a header, the folder id it names.
struct Frame {
  int64_t at = 0;
  int64_t end = 0;
  bool update = false;
  int64_t id = 0;
  std::string payload;
};

// Damaged records read past: from at to end (the next readable record, or
// the file's end). They stand for count ids at least: the whole frames
// (magic and a length inside the stretch) walked from at, one more when
// the walk ends short of end. torn: the last record runs past the file's
// end (a torn append, which a start may cut off).
struct Stretch {
  int64_t at = 0;
  int64_t end = 0;
  int64_t count = 0;
  bool torn = false;
};

struct FolderFile {
  int64_t folder = 0;
  std::string path;  // its transactions.al
  bool hasFile = false;
  std::vector<Frame> frames;
  std::vector<Stretch> stretches;
  uint64_t bytes = 0;  // of every file in the folder

  // The stretch holding offset at (null when none does).
  const Stretch* StretchAt(int64_t at) const;
};

// What a database folder holds.
struct Store {
  std::vector<FolderFile> folders;  // by folder number
  uint64_t bytes = 0;               // of every file
  uint64_t propsBytes = 0;

  const FolderFile* Folder(int64_t folder) const;
  // The bytes a load from id from has to read at most: the folders holding
  // a readable record of from or above, the last folder numbered at or
  // below from and the newest folder, and the properties.
  uint64_t BytesFrom(int64_t from) const;
};

Store ReadStore(const std::string& dbDir);
// " <folder>:<runs>" for each folder: readable ids as "first..last",
// recorded jumps as ">id", damaged stretches as "~count" ("~torn" at a
// torn end).
std::string Layout(const Store& store);

std::string Slurp(const std::string& path);
void Spit(const std::string& path, const std::string& bytes);

// The path a live update's erase request names first ("" when none): the
// payload that tells one update from another.
std::string PayloadOf(Indexing::IdxLiveUpdateReq& req);
std::unique_ptr<Indexing::IdxLiveUpdateReq> Request(const std::string& bs, const std::string& db,
                                                    const std::string& payload);

// A record laid in a folder file: a live update numbered id with payload,
// or (payload empty, id > 0) a header naming id, as a recorded jump is.
struct LaidRecord {
  int64_t id = 0;
  std::string payload;
};

// Lays <dbDir>/<folder>/transactions.al: its header, then records. A file
// cannot be laid: false.
bool LayFolder(const std::string& dbDir, int64_t folder, const std::string& bs,
               const std::string& db, const std::vector<LaidRecord>& records);
// Lays the properties naming folder and last.
void LayProperties(const std::string& dbDir, int64_t folder, int64_t last);
// The properties' last id and current folder (0 when they name none).
int64_t PropsLastId(const std::string& dbDir);
int64_t PropsFolderId(const std::string& dbDir);

}  // namespace transactions_test
