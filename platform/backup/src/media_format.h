// The format of an archive file on media: a pax archive, one regular-file
// entry per item, read and written through the OS seam. libarchive stays
// behind media_format.cpp. Entry names are bytes, whatever the process's
// locale: a UTF-8 name is a UTF-8 pax name, any other is written as its
// bytes marked "hdrcharset=BINARY"; a reader gives back the same bytes.
//
// One owner thread per object. Failures are CZuError with the OS or
// libarchive error; a writer destroyed unfinished closes its file and
// leaves it for its owner to remove.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/error.h"

namespace backupmedia {

class MediaReader;

class MediaWriter {
 public:
  // Creates path (owner-only, must not exist) and starts the archive.
  static CZuError Create(const std::string& path, std::unique_ptr<MediaWriter>& writer);
  ~MediaWriter();
  MediaWriter(const MediaWriter&) = delete;
  MediaWriter& operator=(const MediaWriter&) = delete;

  // Streams the regular file open as sourceFd (read from where it stands;
  // sourcePath names it in errors; the caller keeps the descriptor) into an
  // entry named entryName; gives the bytes written, their CRC-32 and the
  // offset in the media file at which they begin, and (when read is given)
  // the fstat of that descriptor. A file that is unreadable, not regular or
  // changes size while read fails.
  CZuError AddFile(int sourceFd, const std::string& sourcePath, const std::string& entryName,
                   uint64_t& size, uint32_t& crc32, uint64_t& dataOffset,
                   struct stat* read = nullptr);
  // Writes text as a regular-file entry named entryName (modification time
  // 0); gives its CRC-32 and the offset at which its bytes begin.
  CZuError AddText(const std::string& entryName, const std::string& text, uint32_t& crc32,
                   uint64_t& dataOffset);
  // Copies the current entry of reader into an entry named entryName of
  // size bytes; gives their CRC-32. An entry of another size fails.
  CZuError CopyEntry(MediaReader& reader, const std::string& entryName, uint64_t size,
                     uint32_t& crc32);
  // Ends the archive and closes the file (its publication syncs it).
  CZuError Finish();

  struct Impl;

 private:
  explicit MediaWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class MediaReader {
 public:
  using Sink = std::function<CZuError(const void* data, size_t len)>;

  static CZuError Open(const std::string& path, std::unique_ptr<MediaReader>& reader);
  ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  // The next entry's name, size and whether it is a regular file; end is
  // true after the last.
  CZuError Next(std::string& name, uint64_t& size, bool& regular, bool& end);
  // Hands the current entry's data to sink in order; a sink failure stops.
  CZuError ReadData(const Sink& sink);

  struct Impl;

 private:
  explicit MediaReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace backupmedia
