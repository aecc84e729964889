// The scan policy of Oracle dump folders (application types 22 and 80): the
// timestamp-folder and dump-file rules of the MySQL policy, plus each
// folder's agent metadata as a metadata line, the SCN details of the newest
// metadata, and the backup pieces (archive file and offset of every item)
// recorded while its collect file is backed up. Both travel in the collect
// file's restart information; after the archive-index step the first
// collect file's policy gathers the others' pieces.
//
// Ownership: shared by the collect-file record and the item callback
// (ScanCallbackHandlerPtr); owns its piece request. Threads: the job's
// thread only (the item callback runs inside the job's backup turn); no
// locks. Failures are CZuError results (code 0x306) and log lines.
//
// The metadata line is "%DBLOGBKPMETADATAFILE%22_..." at the head of the
// folder's lines (metadata whose SCN texts hold a control character is
// ignored); the SCN details kept are the largest key's; the item callback
// records every archive file the engine creates (but one it does not keep,
// left with no item) and each item's file name (in its index form,
// fxnames::IndexForm, as the index names it) and offset under the last one.
// Pieces and SCN details follow the times in the restart information (a
// part without pieces starts at the key), each '#' of their texts escaped
// so that a "###" in a piece name or SCN text cannot shift the fields. The
// post-backup task, on the first collect file's policy after the
// archive-index step, moves the other collect files' pieces after its own (a
// collect file counts when any of its archive files holds a piece, as an
// archive file may hold only metadata entries), gives the SCN details of the
// largest key to the job manager (the job-details XML with its Oracle part,
// the parameter text and the attribute bits; a failure there is logged and
// the commit still runs) and commits the pieces through App_ExecuteSP (the
// site's stored procedure keeps them in site.db, listed by "lm-site
// oracle-pieces").
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "backup/backup_base.h"
#include "filebackup/backup_item_callback.h"
#include "filebackup/scan_policy.h"
#include "messages/message_classes.h"

namespace I2 {

class OracleScanCallbackHandler : public ScanCallbackHandler {
 public:
  ScanReturnCode directoryCallback(const std::string& directory, const char* name) override;
  ScanReturnCode fileCallback(const std::string& directory, const char* name) override;
  // Puts the metadata line at the front of the folder's lines and keeps the
  // SCN details of the largest key; metadata whose SCN texts hold a control
  // character is ignored (logged). Always SCAN_IGNORE.
  ScanReturnCode xmlMetadataCallback(Wex::LogBackuptoDiskWexMetadata& metadata) override;
  // Appends "###", the piece request's XML and "###" (when there is one),
  // then the key and the three SCN texts separated by "###"; '#' in the XML
  // and the texts is written as 0x01 '3' (0x01 itself as 0x01 '1').
  std::string& wexSpecificRestartString(std::string& text) override;
  // Reads back what wexSpecificRestartString wrote, escapes undone; a first
  // field that is not XML is the key (a part written without a piece
  // request).
  CZuError parseWexSpecificRestartString(std::list<std::string>& fields) override;
  // Merges the other collect files' pieces and SCN details and commits the
  // pieces at the central server; a failed job-manager update is logged and
  // the commit still runs.
  CZuError postBackupTask() override;
  ~OracleScanCallbackHandler() override;

  void addArchFileInfo(const ArchiveFileId_t& archiveFile);
  // Drops the piece of an archive file that is not kept (it holds no item).
  void dropArchFileInfo(const ArchiveFileId_t& archiveFile);
  // False (logged) when no archive file was recorded yet.
  bool addControlFileBkpPiece(const std::string& path, unsigned long long offset);
  // Gives the SCN details to the job manager: the job-details XML, the
  // parameter text and the attribute bits. An error when there is no SCN
  // text or the XML is refused; a refused updateInfo is only logged.
  CZuError updateJobXMLAndAttributes();

  std::string scnText2;
  std::string scnText;
  std::string scnExtraText;
  std::unique_ptr<MediaManager::SetArchFileOracleBackupPieceOffSetReq> pieceRequest;
  int64_t scnDetailsKey = 0;
};

class OracleBackupItemCallback : public FSBackupItemCallback {
 public:
  explicit OracleBackupItemCallback(std::shared_ptr<OracleScanCallbackHandler> policy)
      : oraclePolicy(std::move(policy)) {}
  ~OracleBackupItemCallback() override = default;
  void archFileCreateCallback(const ArchiveFileId_t& archiveFile) override;
  void archFileNotKeptCallback(const ArchiveFileId_t& archiveFile) override;
  bool itemBackupCallback(const std::string& path, unsigned long long offset) override;

  std::shared_ptr<OracleScanCallbackHandler> oraclePolicy;
};

// The file name part of an item path: after the last "/" or "\", the whole
// path when it holds neither.
std::string PieceFileName(const std::string& path);

}  // namespace I2
