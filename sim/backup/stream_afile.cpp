/*
 * Obtains an archive file id for a stream and builds the index command that announces such an id.
 * The two functions share no state; the caller carries the id from one to the other.
 */
#include "stream_afile.h"

#include "backup/archive.h"

namespace simbackup {

namespace {

constexpr int kStreamDataType = 1;
constexpr int64_t kOpenAfile = 3;

}  // namespace

CZuError AllocateStreamAfile(uint64_t jobId, uint32_t hubgroupId, uint32_t& afileId) {
  TXArchive archive(nullptr, false, nullptr);
  archive.SetJobID(static_cast<long long>(jobId));
  archive.SetHubgroupID(hubgroupId);
  archive.SetDataType(kStreamDataType);
  archive.SetArchiveFileName(kStreamAfileName);
  ArchFileOffsets offsets;
  int code = archive.AllocateArchiveFileId(0, offsets);
  // Closed at once, since only the id is wanted and no data is written here.
  if (code == 0) code = archive.CloseArchiveFile();
  if (code != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, code, "Failed to allocate the stream's archive file");
  // Reached only when both calls returned 0; on failure afileId keeps the caller's value.
  afileId = static_cast<uint32_t>(archive.GetArchiveFileId());
  return CZuError::Success();
}

// Both ids travel in the nested info object, while the command itself holds the type and that
// object.
Indexing::IdxCommand AfileInfoCommand(uint64_t jobId, uint32_t afileId) {
  constexpr uint32_t kInfo = Indexing::IdxAfileInfo::kTag;
  Indexing::IdxAfileInfo info;
  info.setint64(3, 3, afileId, kInfo, 0x8e6b06);
  info.setint64(6, 6, static_cast<int64_t>(jobId), kInfo, 0x9a9b8);
  Indexing::IdxCommand command;
  constexpr uint32_t kCommand = Indexing::IdxCommand::kTag;
  command.setint64(1, 1, kOpenAfile, kCommand, 0xb25794);
  command.setObjectAccessor(info, 4, 4, kCommand, 0x11bfab);
  return command;
}

}  // namespace simbackup
