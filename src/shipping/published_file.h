// PublishedFile: a file that others read, written under a temporary name in
// its final folder and renamed into place by Publish, so a reader sees the
// old file or the whole new one, never a part. A PublishedFile that is not
// published removes its temporary file when it goes.
//
// Ownership and threads: one owner; not shared between threads.
// Failures: the file system's error with the paths named.
#pragma once

#include <string>

#include "foundation/error.h"
#include "foundation/file.h"

namespace I2 {

class PublishedFile {
 public:
  PublishedFile() = default;
  ~PublishedFile();
  PublishedFile(const PublishedFile&) = delete;
  PublishedFile& operator=(const PublishedFile&) = delete;

  // Creates the temporary file beside path with the permission bits mode.
  CZuError Create(const std::string& path, int mode);
  // The open temporary file, to write into.
  CZuFile& File() { return file_; }
  // Flushes, closes and renames the temporary file to the final path.
  CZuError Publish();

 private:
  CZuFile file_;
  std::string path_;
  std::string temp_;  // empty once published or never made
};

}  // namespace I2
