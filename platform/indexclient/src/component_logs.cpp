/*
 * Turns a finished temporary log into a component's next numbered log. PlaceNextLog reads the
 * count from the commit file, renames the temporary file to the number after it, lists the
 * component in the directory information where needed, and writes the new count last. The folder
 * above the component stays locked throughout, so two callers cannot take the same number. A log
 * exists for later callers only once it is counted, which is why a failure before that point moves
 * the file back.
 */
#include "component_logs.h"

#include <algorithm>
#include <cerrno>

#include "folder_lock.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "indexutils/stream_file_lockers.h"
#include "indexutils/stream_ids.h"
#include "messages/message_classes.h"

namespace I2::ComponentLogs {

namespace {

constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
constexpr uint32_t kLogCount = 0x66291;

CZuError Rename(const std::string& from, const std::string& to) {
  if (FXOs::Get().Rename(from.c_str(), to.c_str()) == 0) return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rename [%s] to [%s]", from.c_str(),
                                 to.c_str());
}

// The number of logs the component's commit file counts (0 without one).
CZuError CountedLogs(const std::string& componentDir, uint64_t& count) {
  count = 0;
  if (!StreamCommitFileLocker::fileExists(componentDir)) return CZuError::Success();
  Indexing::StreamFilesCount counted;
  CZuError err = StreamCommitFileLocker::read(componentDir, counted);
  if (err.IsError()) return err.Push(FX_HERE);
  count = static_cast<uint32_t>(counted.getint64(13, kCountTag, kLogCount));
  return CZuError::Success();
}

// Builds the commit message from nothing instead of changing the one read before, so it holds just
// the three names and the count set here.
CZuError WriteCount(const Place& place, uint64_t count) {
  Indexing::StreamFilesCount counted;
  counted.setstring(1, 1, place.streamName, kCountTag, 0xbf78bb);
  counted.setstring(2, 5, place.secondId, kCountTag, 0x532ea0);
  counted.setstring(3, 9, place.thirdId, kCountTag, 0x3bdaf8);
  counted.setint64(4, 13, static_cast<int64_t>(count), kCountTag, kLogCount);
  CZuError err = StreamCommitFileLocker::write(place.componentDir, counted);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Lists the component and the stream's archive files in its stream folder's
// directory information; written only when something was added.
CZuError ListComponent(const Place& place, const std::string& streamDir) {
  FolderLock lock;
  // The lock lies on the folder above the stream folder, so callers for different streams in it
  // take turns as well. It is held until return and covers both the read and the write; otherwise
  // two callers could read the same list and one addition would be lost.
  CZuError err = lock.Lock(CZuPath::GetParent(streamDir));
  if (err.IsError()) return err.Push(FX_HERE);
  constexpr uint32_t kTag = Indexing::StreamDirInfo::kTag;
  Indexing::StreamDirInfo info;
  if (StreamDirInfoFileLocker::fileExists(streamDir)) {
    err = StreamDirInfoFileLocker::read(streamDir, info);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  std::vector<std::string>& components = info.getliststring(2, 5, kTag, 0x42c824, true);
  // Second id "a" and third id "b" are listed as "a*b".
  const std::string id = place.secondId + "*" + place.thirdId;
  bool added = false;
  if (std::find(components.begin(), components.end(), id) == components.end()) {
    components.push_back(id);
    added = true;
  }
  std::vector<unsigned int>& afiles = info.getlistuint(3, 6, kTag, 0x91de96, true);
  for (uint32_t afile : place.afileIds) {
    if (std::find(afiles.begin(), afiles.end(), afile) != afiles.end()) continue;
    afiles.push_back(afile);
    added = true;
  }
  if (!added) return CZuError::Success();
  err = StreamDirInfoFileLocker::write(streamDir, info);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

CZuError PlaceNextLog(const Place& place, const std::string& tempPath, std::string& finalPath,
                      uint64_t& number) {
  const std::string secondDir = CZuPath::GetParent(place.componentDir);
  FolderLock lock;
  CZuError err = lock.Lock(secondDir);
  uint64_t counted = 0;
  if (!err.IsError()) err = CountedLogs(place.componentDir, counted);
  if (err.IsError()) return err.Push(FX_HERE);

  // With 4 logs counted, the new one gets number 5; without a commit file the first gets 1.
  const std::string path =
      CZuPath::Append(place.componentDir, Utils::makeLogfileName(counted + 1)).str();
  err = Rename(tempPath, path);
  if (err.IsError()) return err.Push(FX_HERE);
  // The first log lists the component. Later ones come here only to add archive files, so with 3
  // logs counted and no archive files the extra lock and read are spared.
  if (counted == 0 || !place.afileIds.empty()) err = ListComponent(place, CZuPath::GetParent(secondDir));
  if (!err.IsError()) err = WriteCount(place, counted + 1);
  if (err.IsError()) {
    // Not counted: the file goes back, so the number is taken again.
    (void)Rename(path, tempPath);
    return err.Push(FX_HERE);
  }
  // The results are set only after the count is written, so a failed call leaves both untouched.
  finalPath = path;
  number = counted + 1;
  return CZuError::Success();
}

}  // namespace I2::ComponentLogs
