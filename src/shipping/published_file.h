// PublishedFile: a file that others read, written under a temporary name in
// its final folder and put in place durably by Publish (FXFile::PublishFile),
// so a reader sees the old file or the whole new one, never a part, and a
// crash after Publish keeps the new one. A PublishedFile that is not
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
  // Closes the temporary file and publishes it under the final path: synced,
  // renamed, its folder synced.
  CZuError Publish();
  // Publish for a temporary file the caller has synced through File() (as
  // CZuFile::FlushTogether does with another file): closed, renamed, its
  // folder synced.
  CZuError PublishSynced();

 private:
  CZuFile file_;
  std::string path_;
  std::string temp_;  // empty once published or never made
};

}  // namespace I2
