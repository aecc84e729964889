// The two small files the index logging client keeps for a stream, read and
// written whole under a lock on their folder:
//   - StreamDirInfoFileLocker: a stream folder's directory information
//     (Indexing::StreamDirInfo), in the file "StreamDirInfo.xml";
//   - StreamCommitFileLocker: a component folder's commit file
//     (Indexing::StreamFilesCount), in the file "StreamCommit.xml".
// Readers share the lock, a writer holds it alone; a write goes to a
// temporary file in the folder and is renamed over the old one, so a reader
// without the lock still sees the old file or the new one, never a part.
//
// Threads and processes: every call may come from any thread of any process.
// Lock order: the folder's file lock is taken alone; no in-process lock.
// Failures: the file system's error (errno 2 for a missing file), or 22 for
// a file that holds no readable message of the class.
#pragma once

#include <string>

#include "foundation/error.h"

namespace Indexing {
class StreamDirInfo;
class StreamFilesCount;
}  // namespace Indexing

namespace I2 {

class StreamDirInfoFileLocker {
 public:
  static constexpr char kFileName[] = "StreamDirInfo.xml";

  static bool fileExists(const std::string& streamDir);
  static CZuError read(const std::string& streamDir, Indexing::StreamDirInfo& info);
  static CZuError write(const std::string& streamDir, const Indexing::StreamDirInfo& info);
};

class StreamCommitFileLocker {
 public:
  static constexpr char kFileName[] = "StreamCommit.xml";

  static bool fileExists(const std::string& componentDir);
  static CZuError read(const std::string& componentDir, Indexing::StreamFilesCount& count);
  static CZuError write(const std::string& componentDir, const Indexing::StreamFilesCount& count);
};

}  // namespace I2
