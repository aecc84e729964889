// Scan policies: how one application type's dump folder becomes one collect
// file. The walker (BackupFilesInLogManager::DirectoryWalker) hands each
// entry to the policy's callbacks and keeps its bookkeeping in the policy's
// members. A policy serves one collect file: made by GetScanInfo, used by
// the job's thread only, held by the collect-file record through
// ScanCallbackHandlerPtr; it never owns the job. No locks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "common/collect_file_info.h"
#include "filebackup/metadata_files.h"
#include "foundation/error.h"
#include "foundation/file.h"
#include "messages/message_classes.h"

namespace I2 {

class BackupFilesInLogManager;

enum ScanReturnCode : int { SCAN_INCLUDE = 0, SCAN_IGNORE = 1, SCAN_ERROR = 2 };

// True when the two paths have the same absolute form (CZuPath::AbsPath),
// byte for byte.
struct ComparePaths {
  bool operator()(const std::string& a, const std::string& b) const;
};

// An ordered set of directories kept by their absolute forms: a path is a
// member when a path with the same absolute form was inserted.
class PathSet {
 public:
  void insert(const std::string& path);
  bool contains(const std::string& path) const;
  const std::set<std::string>& members() const { return members_; }

 private:
  std::set<std::string> members_;
};

// Whether a folder named name is a timestamp folder: decimal digits only
// (no sign, no blank).
bool IsTimestampFolderName(const std::string& name);

// Whether a folder named name is a timestamp folder younger than two hours
// by the clock's calendar time (the agent may still be writing into it).
bool IsYoungTimestampFolder(const std::string& name);

// Whether path is in set (an absent set holds nothing).
bool InPathSet(const std::unique_ptr<PathSet>& set, const std::string& path);

class ScanCallbackHandler {
 public:
  ScanCallbackHandler();
  virtual ScanReturnCode directoryCallback(const std::string& directory, const char* name) = 0;
  virtual ScanReturnCode fileCallback(const std::string& directory, const char* name) = 0;
  virtual ScanReturnCode xmlMetadataCallback(Wex::LogBackuptoDiskWexMetadata& metadata);
  virtual std::string& wexSpecificRestartString(std::string& text);
  virtual CZuError parseWexSpecificRestartString(std::list<std::string>& fields);
  virtual CZuError postBackupTask();
  virtual bool deleteEmptyDirectory();
  virtual ~ScanCallbackHandler();

  // The restart part: "<earliest>###<latest>" and the agent's part.
  std::string toString();
  // Removes currentDirectory when it is empty, then forgets it. Failures are
  // logged. Agents' metadata files are never deleted here: those of
  // metadata-only folders go after the walk or in the cleanup phase
  // (metadataFolders, metadata_files.h).
  void cleanupEmptyDirectory();
  // A new policy for appType bound to job, or null (logged) for a type
  // without one.
  static ScanCallbackHandler* GetScanInfo(int appType, BackupFilesInLogManager* job);

  std::unique_ptr<PathSet> scannedDirectories;
  std::unique_ptr<PathSet> keptDirectories;  // absent until the first insertion
  std::string collectFilePath;
  int32_t filesAdded = 0;
  BackupFilesInLogManager* job = nullptr;
  std::list<std::string> pendingEntries;
  bool lastEntryWasDirectory = false;
  CZuFile collectFile;
  int32_t errorCode = 0;
  std::string errorText;
  int64_t earliestTime = 0;
  int64_t latestTime = 0;
  bool xmlIsPlainData = false;
  std::string currentDirectory;
  int64_t totalBytes = 0;
  std::string metadataFilePath;  // the ".xml" being read, for its log lines
  std::string sweepRoot;
  // The metadata files the walk read (whether each gave a line) and the
  // folders that gave a data line, by folder: what proves each ".xml" the
  // job removes.
  MetadataFolders metadataFolders;
  // The walk's own status of the entry it is handing to the walker (null
  // when not known: the walker and the file rules then look themselves).
  const struct stat* walkEntryStatus = nullptr;

 protected:
  // The job id for log lines (0 without a job).
  long long JobId() const;
  void KeepDirectory(const std::string& path);
  // The entry's status: the walk's when handed on, else stat; false (errno
  // set) when it cannot be read.
  bool EntryStatus(const std::string& path, struct stat& status) const;
  // The timestamp-folder and dump-file rules shared by the MySQL and Oracle
  // policies.
  ScanReturnCode TimestampFolderRule(const std::string& directory, const char* name);
  ScanReturnCode DumpFileRule(const std::string& directory, const char* name);
};

class FilesOnlyScanCallbackHandler : public ScanCallbackHandler {
 public:
  explicit FilesOnlyScanCallbackHandler(int32_t appType) : appType(appType) {}
  ScanReturnCode directoryCallback(const std::string& directory, const char* name) override;
  ScanReturnCode fileCallback(const std::string& directory, const char* name) override;
  bool deleteEmptyDirectory() override;

  int32_t appType;
};

class MySQLScanCallbackHandler : public ScanCallbackHandler {
 public:
  ScanReturnCode directoryCallback(const std::string& directory, const char* name) override;
  ScanReturnCode fileCallback(const std::string& directory, const char* name) override;
  ScanReturnCode xmlMetadataCallback(Wex::LogBackuptoDiskWexMetadata& metadata) override;
};

}  // namespace I2
