/*
 * Formats playback requests and sessions as tab-separated lines and appends them to per-client log
 * files. A request message is first flattened by RecordOfPlayback into a PlaybackRecord, which
 * AppendPlayback turns into one line. That line, like a session's, goes to disk through
 * AppendJournalLine. No state or open file is kept between calls: the journal is opened anew for
 * each line.
 */
#include "playback_journal.h"

#include <fcntl.h>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "messages/message_classes.h"

std::string CleanJournalField(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

CZuError AppendJournalLine(const std::string& journal, const std::string& line) {
  // The folder has to exist before the open below, because O_CREAT makes only the file itself.
  CZuError err = CZuDirectory::Create(CZuPath::GetParent(journal), true);
  if (err.IsError()) return err.Push(FX_HERE);
  CZuFile out;
  // O_APPEND puts the write at the file's current end even when another process has just added a
  // line, and earlier content is kept.
  err = out.Open(journal, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!err.IsError()) err = out.Write(line.data(), line.size(), nullptr);
  // Failures of the open and of the write both arrive here, so either one is reported with the
  // journal's path.
  if (err.IsError()) return err.Push(FX_HERE, "Failed to record in [%s]", journal.c_str());
  return CZuError::Success();
}

std::string PlaybackJournalPath(const std::string& clientName) {
  return PlatformSite::MachineDir(clientName) + "/IndexServer/playback.log";
}

PlaybackRecord RecordOfPlayback(WQMessageBase& request, int engineType) {
  const uint32_t reqTag = Indexing::PlayBackReq::kTag;
  const uint32_t infoTag = Indexing::StreamInfo::kTag;
  PlaybackRecord record;
  record.engineType = engineType;
  record.fileType = request.getint64(1, reqTag, 0x28dad6);
  record.filePath = request.getstring(2, 2, reqTag, 0xdd3325);
  record.requestKind = request.getint64(7, reqTag, 0xb735af);
  WQMessageBase*& info = request.getObjectAccessor(true, false, 3, 6, reqTag, 0xc4684e,
                                                   Indexing::StreamInfo::kModule,
                                                   Indexing::StreamInfo::kNumber);
  // Without stream info the record is still returned, with job id 0 and empty names, so the
  // request is journalled all the same.
  if (info == nullptr) return record;
  record.jobId = info->getint64(1, infoTag, 0x9a9b8);
  record.backupSet = info->getstring(6, 9, infoTag, 0xe8cdc9);
  record.streamName = info->getstring(8, 14, infoTag, 0xbf78bb);
  WQMessageBase*& db = info->getObjectAccessor(true, false, 7, 13, infoTag, 0x2c764c,
                                               IdxMetadata::IdxDbInfo::kModule,
                                               IdxMetadata::IdxDbInfo::kNumber);
  if (db != nullptr) record.dbName = db->getstring(1, 1, IdxMetadata::IdxDbInfo::kTag, 0x74597c);
  return record;
}

CZuError AppendPlayback(const std::string& journal, const PlaybackRecord& record) {
  // Empty fields keep their tabs, so columns never shift: engine type 2, file type 1, path "/p"
  // and no stream info give "2", "1", "/p", three empty fields, "0" and the request kind.
  std::string line = std::to_string(record.engineType) + "\t" + std::to_string(record.fileType) +
                     "\t" + CleanJournalField(record.filePath) + "\t" + CleanJournalField(record.backupSet) + "\t" +
                     CleanJournalField(record.dbName) + "\t" + CleanJournalField(record.streamName) + "\t" +
                     std::to_string(record.jobId) + "\t" + std::to_string(record.requestKind) + "\n";
  CZuError err = AppendJournalLine(journal, line);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

std::string SessionJournalPath(const std::string& clientName) {
  return PlatformSite::MachineDir(clientName) + "/IndexServer/sessions.log";
}

CZuError AppendSession(const std::string& journal, int engineType, int64_t handle) {
  CZuError err =
      AppendJournalLine(journal, std::to_string(engineType) + "\t" + std::to_string(handle) + "\n");
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}
