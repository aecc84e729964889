// The simulated index server's record of what it was asked to play back:
// machines/<client>/IndexServer/playback.log, one line per playback request,
// fields separated by tabs:
//   engine type, file type, file path, backup set, database, stream name, job id,
//   request kind (3 for a rebuild's push, 0 for every other playback)
// Each line is appended with one write on a file opened for appending, so
// lines of concurrent writers never interleave. Tests and the demo read it.
// Beside it, machines/<client>/IndexServer/sessions.log records each session
// on which playback requests arrived, once, when its first one arrives:
//   engine type, session handle
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

class WQMessageBase;

// The request kind of the playback requests a log manager sends to rebuild a
// database (the journal's last field); every other playback has kind 0.
inline constexpr int64_t kRebuildRequestKind = 3;

struct PlaybackRecord {
  int engineType = 0;
  int64_t fileType = 0;
  std::string filePath;
  std::string backupSet;
  std::string dbName;
  std::string streamName;
  int64_t jobId = 0;
  int64_t requestKind = 0;
};

// Tabs and line breaks of a field become blanks.
std::string CleanJournalField(std::string text);
// Appends line to journal with one write (the folder is made when missing).
CZuError AppendJournalLine(const std::string& journal, const std::string& line);

// The journal path of the index server played by clientName.
std::string PlaybackJournalPath(const std::string& clientName);

// The record of one Indexing::PlayBackReq received for engineType.
PlaybackRecord RecordOfPlayback(WQMessageBase& request, int engineType);

// Appends one line. Tabs and line breaks inside fields become blanks.
CZuError AppendPlayback(const std::string& journal, const PlaybackRecord& record);

// The session record of the index server played by clientName.
std::string SessionJournalPath(const std::string& clientName);
CZuError AppendSession(const std::string& journal, int engineType, int64_t handle);
