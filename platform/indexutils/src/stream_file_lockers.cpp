/*
 * Reads and writes one message per file, at the given directory plus "/" plus the class's own
 * kFileName. Both classes work alike: read and write pass directory and name to the locked
 * message-file helpers, while fileExists builds the path itself. No state is kept between calls,
 * and a helper's error comes back with this location pushed onto it.
 */
#include "indexutils/stream_file_lockers.h"

#include "foundation/fx_file.h"
#include "message_file_io.h"
#include "messages/message_classes.h"

namespace I2 {

// Does not go through the locked helpers, so the answer can be out of date by the time read or
// write runs; their error result is what counts.
bool StreamDirInfoFileLocker::fileExists(const std::string& streamDir) {
  return FXFile::DoesFileExist(streamDir + "/" + kFileName);
}

CZuError StreamDirInfoFileLocker::read(const std::string& streamDir,
                                       Indexing::StreamDirInfo& info) {
  CZuError err = ReadLockedMessageFile(streamDir, kFileName, info);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError StreamDirInfoFileLocker::write(const std::string& streamDir,
                                        const Indexing::StreamDirInfo& info) {
  CZuError err = WriteLockedMessageFile(streamDir, kFileName, info);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

bool StreamCommitFileLocker::fileExists(const std::string& componentDir) {
  return FXFile::DoesFileExist(componentDir + "/" + kFileName);
}

CZuError StreamCommitFileLocker::read(const std::string& componentDir,
                                      Indexing::StreamFilesCount& count) {
  CZuError err = ReadLockedMessageFile(componentDir, kFileName, count);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError StreamCommitFileLocker::write(const std::string& componentDir,
                                       const Indexing::StreamFilesCount& count) {
  CZuError err = WriteLockedMessageFile(componentDir, kFileName, count);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2
