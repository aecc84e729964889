// StoreIndex: what the transaction folders of one database hold, read once
// when a handler starts and extended by every durable append, jump record
// and rollover after it. Every id from 1 to the last one given is one of:
//   readable  a whole record of it lies at a known offset of a folder file;
//   damaged   records that stood for it cannot be read (bytes flipped or
//             zeroed, a torn end: damage to a length reads as one, so it
//             stays as evidence);
//   jumped    a jump record tells that the numbering went on past it
//             (the central server's id was higher, or a seed);
//   untraced  nothing on disk tells of it (a folder gone, a file cut at a
//             record's start, a gap an earlier release's jump left with no
//             record of it): only media may bring it back.
// A folder file is read as a sequence of events (records, jump records,
// damaged records); Classify turns the events of all folders into the
// stretches of damaged and jumped ids, folder by folder from the oldest:
//   - inside one file ids rise by one, so the damaged records between two
//     readable ids stand for the ids after the first, one a record (damage
//     over several records counts each); those before a folder's first
//     readable id may be its header alone while the ids below it lie in an
//     older folder, so those ids stay untraced; the rest of any gap is
//     untraced, since a folder that held it may be gone;
//   - damaged records after a folder's last accounted id: the first stands
//     for the id after it; the others (damage over several records counts
//     each) for as many ids after that, which count as given (the
//     numbering goes on above them) but stay untraced, so that media is
//     asked for them; all short of the first id a newer folder accounts
//     for; where no newer folder accounts for one, after the highest id
//     an older folder accounts for, if that is higher;
//   - a jump record first in a folder passes the ids from the folder's
//     number (from 1 when it names the folder's own number: a seed).
// Of two readable records of one id the one in the older folder counts.
//
// Ownership: a value; the handler keeps one under its handlerLock_. No
// locks of its own, no thread of its own. Failures: Scan fails as a whole
// when a folder cannot be listed or a file read; nothing is half-indexed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace I2 {

class StoreIndex {
 public:
  // Where a readable id's record lies.
  struct Place {
    int64_t folder = 0;
    int64_t at = 0;  // its offset in the folder's file
  };
  enum class Kind { kDamaged, kJumped, kUntraced };
  // A run of ids that are not readable, and why.
  struct Stretch {
    int64_t first = 0;
    int64_t last = 0;
    Kind kind = Kind::kUntraced;
  };
  // One event of a folder file, in file order.
  struct Event {
    enum class Type { kRecord, kJump, kDamaged };
    Type type = Type::kRecord;
    // The record's id, the id a jump went on at, or how many records a
    // damaged stretch stands for.
    int64_t id = 0;
    int64_t at = 0;  // its offset
  };
  // What one folder file holds.
  struct Folder {
    int64_t number = 0;
    bool hasFile = false;
    bool headerWhole = false;  // its first record is its own header
    std::vector<Event> events;
  };

  // Reads every folder of dbDirectory (numbered names above 0) and
  // classifies them. An error when the folder cannot be listed or a file
  // cannot be read.
  static CZuError Scan(const std::string& dbDirectory, StoreIndex& index);
  // The numbered folders of dbDirectory (names above 0), by number.
  static CZuError ListFolders(const std::string& dbDirectory,
                              std::vector<std::pair<int64_t, std::string>>& folders);
  // Whether listed names the very folders the index read.
  bool SameFolders(const std::vector<std::pair<int64_t, std::string>>& listed) const;
  // Scan of the folders earlier did not read with their file (new ones, or
  // ones without it then), the others taken from earlier as they are.
  static CZuError Update(const std::string& dbDirectory, const StoreIndex& earlier,
                         StoreIndex& index);
  // Reads one folder file's events; a folder without its file holds none.
  static CZuError ScanFolder(const std::string& folderPath, int64_t number, Folder& folder);
  static std::string FilePath(const std::string& dbDirectory, int64_t folder);
  static const char* KindText(Kind kind);

  // The highest id any folder accounts for (readable, damaged or jumped),
  // and the folder that does (0 when none).
  int64_t Highest() const { return highest_; }
  int64_t HighestHolder() const { return holder_; }
  // Damaged records that end their folders with no newer id after them,
  // and the id the first of them follows: inside the file they stand for
  // the ids after it, but past a jump nothing recorded (an earlier
  // release's, or a jump record among them) they may stand for ids above
  // the central server's (0 records: none).
  int64_t OpenTailRecords() const { return openRecords_; }
  int64_t OpenTailAfter() const { return openAfter_; }
  // The newest folder (0 when none) and whether folder is known.
  int64_t Newest() const;
  const Folder* Find(int64_t folder) const;
  // A folder holding no event at all (a header alone, or no file).
  bool HoldsNothing(int64_t folder) const;
  // Whether any folder file holds an event (a record, jump or damage).
  bool HoldsAnyEvent() const;

  // The first readable id at or above id (0 when none), and its place.
  int64_t NextReadable(int64_t id, Place& place) const;
  // The readable ids from id on that follow the first in the same folder
  // file, in file order: at most count of them, ids and offsets.
  std::vector<std::pair<int64_t, int64_t>> RunFrom(int64_t id, size_t count) const;
  // The ids first..last, none of them readable, as stretches by kind.
  std::vector<Stretch> Unreadable(int64_t first, int64_t last) const;
  // Whether an id of first..last is untraced.
  bool HasUntraced(int64_t first, int64_t last) const;

  // A durable append of id at offset at of folder's file.
  void AddRecord(int64_t folder, int64_t id, int64_t at);
  // A durable jump record in folder: the numbering went on at wentOnAt.
  void AddJump(int64_t folder, int64_t wentOnAt, int64_t at);
  // A record of id that could not be cut off may stay in folder: the id
  // counts as damaged.
  void AddUncertain(int64_t folder, int64_t id);
  // A folder made durably (with its header).
  void AddFolder(int64_t folder);
  // Takes over what only memory knew of in an earlier index of the same
  // folders: ids whose records could not be cut off.
  void CarryOver(const StoreIndex& earlier);

 private:
  struct Entry {
    int64_t id;
    Place place;
  };
  // A stretch and the folder that accounts for it.
  struct Owned {
    Stretch stretch;
    int64_t folder = 0;
  };
  void Classify();
  void AddStretch(int64_t folder, int64_t first, int64_t last, Kind kind);
  // The folder numbered folder, made (a header, no event) when unknown.
  Folder& FolderOf(int64_t folder);

  std::vector<Folder> folders_;  // by number
  std::vector<Entry> readable_;  // by id, one entry an id
  std::vector<Owned> stretches_; // damaged and jumped, by first id; may cover readable ids
  std::vector<std::pair<int64_t, int64_t>> uncertain_;  // folder, id
  // The highest id damaged ends may stand for, and the folder of that end.
  int64_t reserved_ = 0;
  int64_t reserver_ = 0;
  int64_t openRecords_ = 0;
  int64_t openAfter_ = 0;
  int64_t highest_ = 0;
  int64_t holder_ = 0;
};

}  // namespace I2
