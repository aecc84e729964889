// C7zip: the platform's 7z archiver. One object makes archives of files and
// directories: each source goes in under its own name (the last component of
// its path) with everything under it, as relative entry names only (never a
// leading "/" nor a ".." component). A symbolic link is stored as a link with
// its target text and never followed; other special files are not stored.
// Entries are compressed with LZMA2 at the stored level (kDefaultLevel when
// none is set). The archive is written under a temporary name beside its
// final path (the compressor's own temporary lies there too, never in the
// system's temporary folder) and published durably once complete (FXFile::PublishFile: synced,
// renamed, folder synced), so a reader never sees a
// partial archive and a failed run leaves no file at the path; an existing
// file at the path is replaced.
//
// Multi-threading and shared-file compression are stored for the callers'
// form and change nothing: the compressor runs on the calling thread and
// every file is read with a plain open.
//
// Ownership: one owner; the home directory is copied. Threads: one thread
// at a time per object; objects are independent. Every file operation goes
// through the OS seam (foundation/os.h). Failures: CZuError results; a source
// that could not be stored completely is listed in notAdded with the reason.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/error.h"

class C7zip {
 public:
  // Format 2 is the 7z container; it is the only one made here.
  enum CompressionFormat : int { kFormat7z = 2 };
  // The compressor's scale, 0 (store) to 9 (ultra).
  enum CompressionLevel : int { kLevelStore = 0, kLevelFastest = 1, kLevelFast = 3,
                                kLevelNormal = 5, kLevelMaximum = 7, kLevelUltra = 9 };
  static constexpr CompressionLevel kDefaultLevel = kLevelNormal;

  // homeDirectory: the installation's home (kept; no file is made there).
  C7zip(const char* homeDirectory, int format);

  void SetCompressionLevel(CompressionLevel level) { level_ = level; }
  void SetMultiThreading(bool on) { multiThreading_ = on; }
  void SetCompressSharedFiles(bool on) { compressSharedFiles_ = on; }

  // Error 22 for a format other than 2 or a level outside 0..9.
  [[nodiscard]] CZuError Initialize();

  // Writes archivePath with the sources in the given order. A source that
  // is missing, unreadable, only partly stored (something under it could
  // not be read; unread bytes are stored as zeros; a name that is not UTF-8
  // is left out with what is under it) or whose last component is not a
  // plain name is put in notAdded (path -> reason); what could be stored of
  // it stays in the archive. The result is an error when the
  // archive itself could not be made (not initialised, the archive not
  // written or not renamed into place); nothing is then left at archivePath
  // and a file that was there stays.
  [[nodiscard]] CZuError AddFilesToArchive(const std::string& archivePath,
                                           const std::vector<std::string>& sources,
                                           std::map<std::wstring, std::wstring>& notAdded);

  const std::string& HomeDirectory() const { return home_; }
  bool MultiThreading() const { return multiThreading_; }
  bool CompressSharedFiles() const { return compressSharedFiles_; }

 private:
  std::string home_;
  int format_;
  CompressionLevel level_ = kDefaultLevel;
  bool multiThreading_ = false;
  bool compressSharedFiles_ = false;
  bool initialized_ = false;
};
