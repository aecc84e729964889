// TXRestoreFiles: a restore job that brings items of archive files back
// from the site's media folder into this machine's index cache, each at its
// place relative to the cache root. Steps return 1 on success. init creates
// the restore job at the job manager (GetJobID); setRestoreParameters names
// the folders to restore (each inside the cache); restoreAllFiles restores
// the items of one closed archive file that lie under those folders, each
// checked against the item index (size, CRC-32) and written under a hidden
// temporary name renamed into place; a single asked folder that is not there
// yet is restored whole into a hidden folder beside it, renamed into place
// once every item is in (on failure it is removed). An item whose name is not a plain
// relative path, is not in the index, or would pass through a symbolic link
// fails the restore; nothing is ever written outside the cache. With
// setKeepExistingFiles an item whose place is taken is left as it is there.
//
// Ownership and threads: one owner thread, on the stack of one request; the
// process-wide failure switch is guarded by its own mutex (a leaf).
// Failures are logged; the step returns 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jobclient/pending_causes.h"

class TXRestoreFiles {
 public:
  TXRestoreFiles() = default;

  // The client whose cache is restored into; only this machine's is taken.
  int setFocusClientName(const std::string& clientName);
  // Starts the restore job. The values after the host names are recorded
  // with the job as given.
  int init(const char* hostName, const char* clientHostName, const char* storagePolicy,
           int value1, int value2, int value3, unsigned long appId, int value4, int value5,
           unsigned long preferRestoreId, const char* text1 = nullptr,
           const char* text2 = nullptr, void* network = nullptr, void* context = nullptr,
           void* pathCallback = nullptr, int value6 = 0, const char* text3 = nullptr,
           const char* text4 = nullptr);
  // paths: count folders to restore. Exclusions, option words, value and
  // options are taken as given.
  int setRestoreParameters(const char* const* paths, int count, const char* const* excludes,
                           const int* words, int value, unsigned int options);
  int restoreAllFiles(const ArchiveFileId_t& archiveFile);
  // 1 when the last restoreAllFiles restored everything it was asked.
  int waitForCompletion();
  // Ends the restore job at the job manager.
  int finalize(int code, unsigned long value);
  long long GetJobID() const { return jobId_; }
  // Items already in the cache are kept (and count as restored) instead of
  // being replaced.
  void setKeepExistingFiles(bool keep) { keepExisting_ = keep; }

  // Test seam: the step of that name ("init", "setRestoreParameters",
  // "restoreAllFiles", "waitForCompletion", "finalize") of any restore job
  // of the process fails at its nth call from now (1: the next one); an
  // empty step clears the switch.
  static void FailStepForTests(const std::string& step, int nth);

 private:
  int Restore(uint64_t afileId);
  static bool InjectedFailure(const char* step);

  std::string focusClient_;
  std::string cacheRoot_;
  std::vector<std::string> folders_;  // relative to cacheRoot_
  long long jobId_ = 0;
  bool initialised_ = false;
  bool lastRestored_ = false;
  bool keepExisting_ = false;
};
