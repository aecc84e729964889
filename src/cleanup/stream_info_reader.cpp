/*
 * Opens an action log, parses its first object, checks that it carries the header tag and copies
 * the stream description found inside it to the caller. Failures after the open are gathered in
 * one status number and become a single error at the end. The walker calls the reader per matching
 * file and turns a failed read into success, so that the walk moves on to the next log.
 */
#include "cleanup/stream_info_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "foundation/file.h"
#include "foundation/os.h"
#include "messages/message_classes.h"
#include "messages/message_file_handler.h"

namespace {

constexpr uint32_t kHeaderTag = Indexing::ActionLogHeader::kTag;
constexpr uint32_t kStreamInfoHash = 0xc4684e;

}  // namespace

CZuError GetStreamInfoFromLogFile(const std::string& path, Indexing::StreamInfo& out) {
  CZuFile file;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  CZuError err = file.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (err.IsError()) return err.Push(FX_HERE);
  WQMessageBase* object = nullptr;
  int status = 0;
  {
    // The inner scope destroys the handler, which holds a pointer to file, before the file is
    // closed.
    WQMessageBaseFileHandler handler(&file);
    status = handler.GetObjectFromFile(object);
  }
  (void)file.Close();
  // Takes ownership at once, so the parsed object is freed on every return below.
  std::unique_ptr<WQMessageBase> owned(object);
  if (status == 0 && owned == nullptr) status = 8;
  if (status == 0 && owned->getTagID() != kHeaderTag) status = 3;
  if (status == 0) {
    WQMessageBase* info = owned->getObjectAccessor(true, false, 1, 1, kHeaderTag, kStreamInfoHash,
                                                   Indexing::StreamInfo::kModule,
                                                   Indexing::StreamInfo::kNumber);
    // out is written in the else branch alone; on failure the caller's object is left as it was.
    if (info == nullptr) status = 8;
    else static_cast<WQMessageBase&>(out) = *info;
  }
  if (status != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, 150, "xml parse failed, err %d", status);
  return CZuError::Success();
}

CZuError GetStreamInfoFromLogsWalker(const CZuDirectory::WalkEntry& entry, void* context) {
  if (entry.isDirectory || !CZuDirectory::MatchWildcard(entry.name.c_str(), "*.al", false))
    return CZuError::Success();
  if (GetStreamInfoFromLogFile(entry.path, *static_cast<Indexing::StreamInfo*>(context)).IsError())
    return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Fetched streaminfo from Action log");
}
