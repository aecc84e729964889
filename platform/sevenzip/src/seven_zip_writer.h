// SevenZipWriter: the 7z container writer behind C7zip, the one file that
// sees libarchive. Entries are added in order and the archive is written to
// the given descriptor (through the OS seam) when Finish runs; the
// compressed stream is kept meanwhile in an unnamed temporary file of the
// library, made in the archive's own folder (inside the site and the
// folder's free-space check, never the system's temporary folder).
// One owner thread. Locks: the library finds its temporary folder in the
// process's TMPDIR, so every call of a writer into the library runs under
// one process-wide lock (a leaf) with TMPDIR naming the writer's folder:
// the writers of a process compress one call at a time.
// Entry names are taken as UTF-8 (the 7z container keeps UTF-16), whatever
// the process's locale; a name of other bytes fails the header, so callers
// leave such names out first.
// Failures: CZuError with the library's errno and text.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>

#include "foundation/error.h"

namespace sevenzip {

class SevenZipWriter {
 public:
  ~SevenZipWriter();
  SevenZipWriter(const SevenZipWriter&) = delete;
  SevenZipWriter& operator=(const SevenZipWriter&) = delete;

  // A writer of LZMA2 at level (0..9) into fd, which stays the caller's;
  // folder is the archive's, where the library keeps its temporary.
  static CZuError Create(int fd, int level, const std::string& folder,
                         std::unique_ptr<SevenZipWriter>& writer);

  CZuError AddDirectory(const std::string& name, const struct stat& st);
  CZuError AddLink(const std::string& name, const std::string& target, const struct stat& st);
  // Starts a regular file of st.st_size bytes; its bytes follow with
  // AddData, exactly st.st_size of them in all.
  CZuError BeginFile(const std::string& name, const struct stat& st);
  CZuError AddData(const void* data, size_t len);
  // Writes the whole archive to fd.
  CZuError Finish();

 private:
  struct Impl;
  explicit SevenZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sevenzip
