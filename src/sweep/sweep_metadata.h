// Where each swept log landed on media, kept while the collect file waits
// for its post-backup: one file per log (the XML of an App::SQLDbAfileInfo)
// in the collect file's metadata folder <sweep path>/meta/<job>-<N>.
//
// SqlSweepDoBackupCallback is the item callback of one collect file's
// backup: the engine calls it on the job's thread; the job owns and deletes
// it after that collect file; it writes the per-log files, which
// DoBackupFileMetadata reads back (a local object per call). Files are written owner-only
// under a hidden ".part" name and renamed into place, never through a link:
// relative to the descriptor of the sweep path's folder the scan opened
// (filebackup/sweep_folder.h), as are the metadata folders made and removed.
// Failures are CZuError results (the callback answers false). No locks.
//
// Each per-log file is left unflushed; the callback's Commit (once the
// archive file is closed) flushes the file system once (syncfs). An earlier
// attempt's files there are removed first, and "meta" or the job's folder
// being a link gives no callback (the backup fails, nothing is written).
#pragma once

#include <string>

#include "filebackup/backup_item_callback.h"
#include "filebackup/sweep_folder.h"
#include "foundation/error.h"
#include "sweep/sweep_records.h"

namespace I2 {

class SqlSweepDoBackupCallback : public FSBackupItemCallback {
 public:
  SqlSweepDoBackupCallback();
  ~SqlSweepDoBackupCallback() override;
  // Writes the item's metadata file; false (after an error line) when it
  // could not be written, so that the log is never reported as on media.
  bool itemBackupCallback(const std::string& path, unsigned long long offset) override;
  // The metadata files are written unsynced, one per log, and made durable
  // together here, once for the collect file.
  CZuError Commit() override;
  CZuError OnLogFile(const std::string& filename, unsigned long long offset);

  std::string m_metadataFolder;
  // The sweep path's folder and the metadata folder below it, where the
  // per-log files are written.
  SweepFolderPtr m_sweepFolder;
  std::string m_metadataRelative;
  std::string m_jobIdStr;
  long long m_jobId = 0;
};

// The real folder (no link) of a collect file's metadata: meta and the job's
// folder below it must both be directories, not links.
bool IsRealMetadataFolder(const std::string& folder);

}  // namespace I2

class DoBackupFileMetadata {
 public:
  virtual ~DoBackupFileMetadata() = default;
  // Adds every "*_log_backup_*.bak" file of fullPath (letter case ignored)
  // to out, keyed by file name, its logs taken to lie in dumpPath. One
  // unreadable or incomplete file fails the whole folder.
  CZuError OpenAndRead(const std::string& dumpPath, const std::string& fullPath,
                       I2::BackupMetadataFile& out);

  long long m_jobId = 0;
};
