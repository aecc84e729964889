// WQMessageBaseFileHandler: a file of consecutive message objects on an open
// CZuFile that the caller owns and closes. Each record is framed as
//   "WQOB" | payload length (uint32, little-endian) | CRC-32 of the length
//   bytes and the payload (uint32, little-endian) | payload (compact XML),
// so that a file cut short or damaged is told apart from its clean end.
// One owner at a time; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messages/wq_message_base.h"

class CZuFile;

// Results of AddObjectToFile and GetObjectFromFile.
enum EWQObjectFileResult : int {
  kWQObjOk = 0,
  kWQObjIoError = 1,      // the file could not be read or written
  kWQObjEnd = 2,          // clean end: no bytes left where a record would start
  kWQObjDamaged = 3,      // a record cut short, or with a bad magic, length or CRC
  kWQObjUndecodable = 4,  // an intact record whose XML is no catalogued message
  kWQObjUnwritable = 5,   // the message cannot be serialised
  kWQObjNoFile = 6,       // the handler has no open file
};

// Largest payload of one record.
constexpr uint32_t kWQMaxObjectBytes = 64u << 20;

// The read-ahead window of a handler that reads ahead (ReadAhead).
constexpr size_t kWQReadAheadBytes = 256u << 10;

class WQMessageBaseFileHandler {
 public:
  explicit WQMessageBaseFileHandler(CZuFile* file) : file_(file) {}
  WQMessageBaseFileHandler(const WQMessageBaseFileHandler&) = delete;
  WQMessageBaseFileHandler& operator=(const WQMessageBaseFileHandler&) = delete;

  // Appends one record at the end of the file. A write that fails part way is
  // cut off again, so the file keeps only whole records.
  int AddObjectToFile(WQMessageBase& message);

  // Reads the record at the file's position into a new object of its class,
  // which the caller then owns; `message` is nullptr unless the result is 0.
  int GetObjectFromFile(WQMessageBase*& message);

  // After GetObjectFromFile found the record at `at` damaged: looks for the
  // next whole record behind it (magic, a length inside the file and a
  // matching CRC). kWQObjOk: the file is positioned at it, next = its
  // offset. kWQObjEnd: none follows; cutShort tells whether the record at
  // `at` runs past the end of the file (a torn last append) rather than
  // being whole but damaged. kWQObjIoError when the file cannot be read.
  int FindNextRecord(int64_t at, int64_t& next, bool& cutShort);

  // The bytes AddObjectToFile writes for message: its frame and payload;
  // -1 when it cannot be serialised.
  static int64_t RecordBytes(WQMessageBase& message);

  // How many records the damaged bytes from at to end held at least: the
  // frames chained from at (a magic and a length ending by end, checksum
  // unchecked), one more when the chain stops short of end. kWQObjIoError
  // when the file cannot be read; the file's position is left anywhere.
  int CountFrames(int64_t at, int64_t end, int64_t& frames);

  // For a reader that only walks forward from the file's position: from now
  // on GetObjectFromFile takes its records from a window of the file read
  // kWQReadAheadBytes at a time (or the whole rest of a smaller file) instead of reading each record's frame and
  // payload apart; it answers exactly as without. The file's position then
  // runs ahead of the records handed out, so AddObjectToFile and
  // FindNextRecord answer kWQObjNoFile afterwards. When the file's position
  // or size cannot be read, nothing changes: reads go on without the window
  // and meet the failure themselves.
  void ReadAhead();

  // Where the next record GetObjectFromFile reads starts (once it handed a
  // record out: where that one ended), with or without the window; -1 when
  // the file's position cannot be read.
  int64_t Position();

 private:
  int ReadFully(void* buffer, size_t len, size_t* got);
  // len bytes from where the last record ended: the window's, else the file's.
  int Take(void* buffer, size_t len, size_t* got);
  // Whether a payload of length bytes from the current record position
  // ends inside the file.
  int PayloadFits(uint32_t length, bool& fits);

  CZuFile* file_;
  std::vector<char> buffer_;  // one record written, reused between calls
  std::string payload_;       // one record's payload read, reused between calls
  bool readAhead_ = false;
  std::unique_ptr<char[]> window_;  // bytes read ahead; [windowAt_, windowEnd_) not handed out
  size_t windowSize_ = 0;
  size_t windowAt_ = 0;
  size_t windowEnd_ = 0;
  int64_t filePos_ = 0;    // the file's position while reading ahead
  int64_t knownSize_ = -1; // the file's size when last asked; asked again before a "no"
};
