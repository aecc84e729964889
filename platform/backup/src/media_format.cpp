/*
 * Writes and reads tar archives with libarchive, whose file access runs through callbacks onto
 * FXOs. A writer from Create takes entries one at a time, each a header with its size followed by
 * exactly that much data, and the archive is whole only after Finish succeeds. A reader steps with
 * Next, and ReadData serves the entry that Next last found; CopyEntry joins the two by feeding a
 * reader's blocks into a writer. libarchive keeps a raw pointer to each Impl as callback context,
 * so an Impl must stay at one heap address while its handle lives.
 */
#include "media_format.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "foundation/crc.h"
#include "foundation/os.h"
#include "foundation/utf8_names.h"

namespace backupmedia {

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr int kBlockBytes = 64 * 1024;
// Every this many bytes written the media file's pages are sent on their way
// to the disk, so that the sync at its publication finds little left to do
// and the disk works while the items are read.
constexpr uint64_t kWritebackBytes = 8u << 20;

// Falls back to EIO when libarchive recorded no code, so the error never carries 0. Call it before
// the handle is freed, since the message text belongs to the handle.
CZuError ArchiveError(const FXCodeLocation& where, struct archive* a, const char* what) {
  const int code = archive_errno(a) != 0 ? archive_errno(a) : EIO;
  const char* text = archive_error_string(a);
  return FXErrorUtil::ErrorErrNo(where, code, "%s: %s", what, text != nullptr ? text : "");
}

// Reads up to len bytes, retrying short reads; 0 at end of file.
ssize_t ReadFull(int fd, void* buffer, size_t len) {
  // Loops until len bytes are in or the file ends, so a result below len means end of file. After
  // an error the bytes already read are not reported, and errno is left for the caller.
  size_t done = 0;
  while (done < len) {
    const ssize_t n = FXOs::Get().Read(fd, static_cast<char*>(buffer) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Writes entry's header, its name taken as UTF-8 (the pax form of a name).
// A name that is not UTF-8 is written as its bytes, marked
// "hdrcharset=BINARY" in its own header: libarchive says so with
// ARCHIVE_WARN, and the entry is whole. Entries carry no link, owner or
// group name, so a warning speaks of nothing else.
int WriteHeader(struct archive* a, struct archive_entry* entry) {
  // Declared before the call because libarchive converts the name while it writes the header.
  fxnames::Utf8CharacterType utf8;
  const int rc = archive_write_header(a, entry);
  return rc == ARCHIVE_WARN ? ARCHIVE_OK : rc;
}

// Owns one descriptor, with -1 for none. Reset ignores the result of Close, so a caller that needs
// it takes the descriptor out with Release and closes it itself, as MediaWriter::Finish does.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  // fd must not be the descriptor already held, because Reset closes that one first.
  void Adopt(int fd) {
    Reset();
    fd_ = fd;
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) FXOs::Get().Close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

struct MediaWriter::Impl {
  struct archive* a = nullptr;
  Fd fd;
  std::vector<char> buffer = std::vector<char>(kChunk);
  uint64_t written = 0;       // bytes of the media file so far
  uint64_t writtenBack = 0;   // bytes already sent on to the disk

  // libarchive's output callback: it takes the whole block or fails with -1, so libarchive never
  // has to resume a partial write.
  static la_ssize_t Write(struct archive* a, void* self, const void* data, size_t len) {
    Impl* impl = static_cast<Impl*>(self);
    size_t done = 0;
    while (done < len) {
      const ssize_t n =
          FXOs::Get().Write(impl->fd.Get(), static_cast<const char*>(data) + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno and could repeat forever, so it counts as EIO.
      if (n <= 0) {
        archive_set_error(a, n < 0 ? errno : EIO, "write failed");
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    impl->written += len;
    // Output comes in 64 KiB blocks, so the threshold is met at every 128th block. Only the range
    // since the last call is sent, and writtenBack moves on only after success.
    if (impl->written - impl->writtenBack >= kWritebackBytes) {
      if (FXOs::Get().StartWriteback(impl->fd.Get(), static_cast<off_t>(impl->writtenBack),
                                     static_cast<off_t>(impl->written - impl->writtenBack)) != 0) {
        archive_set_error(a, errno, "writeback failed");
        return -1;
      }
      impl->writtenBack = impl->written;
    }
    return static_cast<la_ssize_t>(len);
  }

  // Runs before the members are destroyed: freeing an archive that is still open also closes it,
  // which can call Write, and that needs fd and the counters alive.
  ~Impl() {
    if (a != nullptr) archive_write_free(a);
  }
};

MediaWriter::MediaWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaWriter::~MediaWriter() = default;

CZuError MediaWriter::Create(const std::string& path, std::unique_ptr<MediaWriter>& writer) {
  // impl owns the descriptor and the handle from the moment each exists, so every early return
  // below releases them.
  auto impl = std::make_unique<Impl>();
  const int fd = FXOs::Get().Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to create [%s]", path.c_str());
  impl->fd.Adopt(fd);
  impl->a = archive_write_new();
  if (impl->a == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "No archive writer");
  // Format and block size must be set before the open, which also registers impl as the context
  // Write receives.
  if (archive_write_set_format_pax_restricted(impl->a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(impl->a, kBlockBytes) != ARCHIVE_OK ||
      archive_write_open2(impl->a, impl.get(), nullptr, &Impl::Write, nullptr, nullptr) !=
          ARCHIVE_OK) {
    return ArchiveError(FX_HERE, impl->a, "Failed to start the archive");
  }
  writer.reset(new MediaWriter(std::move(impl)));
  return CZuError::Success();
}

CZuError MediaWriter::AddFile(int sourceFd, const std::string& sourcePath,
                              const std::string& entryName, uint64_t& size, uint32_t& crc32,
                              uint64_t& dataOffset, struct stat* read) {
  // Taken from the descriptor and not from the path, so type, size and time describe the very file
  // that is read below.
  struct stat st {};
  if (FXOs::Get().Fstat(sourceFd, &st) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", sourcePath.c_str());
  if (!S_ISREG(st.st_mode))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not a regular file", sourcePath.c_str());

  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, entryName.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0600);
  // The header fixes the size before any data is read. The file must then yield exactly this many
  // bytes, which the loop and the extra read after it enforce.
  archive_entry_set_size(entry, st.st_size);
  archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const int rc = WriteHeader(impl_->a, entry);
  archive_entry_free(entry);
  if (rc != ARCHIVE_OK) return ArchiveError(FX_HERE, impl_->a, "Failed to write an item header");
  // Every byte of the headers has gone to the first filter by now: the
  // count is where the entry's data starts in the file.
  dataOffset = static_cast<uint64_t>(archive_filter_bytes(impl_->a, 0));

  CZuCRC32 crc;
  uint64_t done = 0;
  const uint64_t expected = static_cast<uint64_t>(st.st_size);
  while (done < expected) {
    // A file of 600 KiB goes through in pieces of 256, 256 and 88 KiB. An empty file skips the
    // loop and gets the CRC of no bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, expected - done));
    const ssize_t n = ReadFull(sourceFd, impl_->buffer.data(), want);
    if (n < 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read [%s]", sourcePath.c_str());
    if (n == 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "[%s] shrank while read", sourcePath.c_str());
    crc.UpdateCRC32(impl_->buffer.data(), static_cast<size_t>(n));
    // libarchive returns how many bytes it took; a smaller count would leave the entry short of
    // its header, so it fails too.
    if (archive_write_data(impl_->a, impl_->buffer.data(), static_cast<size_t>(n)) != n)
      return ArchiveError(FX_HERE, impl_->a, "Failed to write item data");
    done += static_cast<uint64_t>(n);
  }
  // Asks for one byte past the expected size; only a result of 0, end of file, lets the item
  // through.
  char extra = 0;
  if (ReadFull(sourceFd, &extra, 1) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "[%s] grew while read", sourcePath.c_str());
  // size, crc32 and read are set only on success, while dataOffset is already set once the header
  // is written.
  size = done;
  crc32 = crc.GetCRC32();
  if (read != nullptr) *read = st;
  return CZuError::Success();
}

CZuError MediaWriter::AddText(const std::string& entryName, const std::string& text,
                              uint32_t& crc32, uint64_t& dataOffset) {
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, entryName.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0600);
  archive_entry_set_size(entry, static_cast<la_int64_t>(text.size()));
  // A fixed time keeps the header independent of when the text is written.
  archive_entry_set_mtime(entry, 0, 0);
  const int rc = WriteHeader(impl_->a, entry);
  archive_entry_free(entry);
  if (rc != ARCHIVE_OK) return ArchiveError(FX_HERE, impl_->a, "Failed to write an entry header");
  dataOffset = static_cast<uint64_t>(archive_filter_bytes(impl_->a, 0));
  // Empty text is a valid entry with a header and no data; its CRC is still computed, over zero
  // bytes.
  if (!text.empty() &&
      archive_write_data(impl_->a, text.data(), text.size()) != static_cast<la_ssize_t>(text.size()))
    return ArchiveError(FX_HERE, impl_->a, "Failed to write entry data");
  CZuCRC32 crc;
  crc.UpdateCRC32(text.data(), text.size());
  crc32 = crc.GetCRC32();
  return CZuError::Success();
}

// reader must stand on an entry found by Next whose data is still unread. No modification time is
// set, so the source entry's time is not carried over.
CZuError MediaWriter::CopyEntry(MediaReader& reader, const std::string& entryName,
                                uint64_t size, uint32_t& crc32) {
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, entryName.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0600);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  const int rc = WriteHeader(impl_->a, entry);
  archive_entry_free(entry);
  if (rc != ARCHIVE_OK) return ArchiveError(FX_HERE, impl_->a, "Failed to write an item header");
  CZuCRC32 crc;
  uint64_t done = 0;
  CZuError err = reader.ReadData([&](const void* data, size_t len) -> CZuError {
    // Checked before the block is written, so nothing beyond the declared size reaches the
    // archive: with size 10 and 8 bytes done, a block of 4 is refused.
    if (done + len > size)
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "[%s] is longer than its header says",
                                     entryName.c_str());
    crc.UpdateCRC32(data, len);
    if (archive_write_data(impl_->a, data, len) != static_cast<la_ssize_t>(len))
      return ArchiveError(FX_HERE, impl_->a, "Failed to write item data");
    done += len;
    return CZuError::Success();
  });
  if (err.IsError()) return err.Push(FX_HERE);
  // Catches the opposite case: the source ended early, though each block it gave was accepted.
  if (done != size)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "[%s] is shorter than its header says",
                                   entryName.c_str());
  crc32 = crc.GetCRC32();
  return CZuError::Success();
}

CZuError MediaWriter::Finish() {
  // Closing flushes the last block and the end-of-archive marker through Write, so the descriptor
  // must still be held here.
  if (archive_write_close(impl_->a) != ARCHIVE_OK)
    return ArchiveError(FX_HERE, impl_->a, "Failed to end the archive");
  // Released first, so that the destructor does not close the same number again and a failure of
  // Close can be reported.
  const int fd = impl_->fd.Release();
  if (FXOs::Get().Close(fd) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to close the archive");
  return CZuError::Success();
}

struct MediaReader::Impl {
  struct archive* a = nullptr;
  Fd fd;
  // What the file gave libarchive; items' data is handed out from it.
  std::unique_ptr<char[]> blocks = std::make_unique_for_overwrite<char[]>(kChunk);

  // libarchive's input callback. Each call refills the same buffer, so a block handed out earlier
  // is valid only until libarchive reads on.
  static la_ssize_t Read(struct archive* a, void* self, const void** data) {
    Impl* impl = static_cast<Impl*>(self);
    const ssize_t n = ReadFull(impl->fd.Get(), impl->blocks.get(), kChunk);
    if (n < 0) {
      archive_set_error(a, errno, "read failed");
      return -1;
    }
    *data = impl->blocks.get();
    // 0 tells libarchive that the file has ended.
    return n;
  }

  ~Impl() {
    if (a != nullptr) archive_read_free(a);
  }
};

MediaReader::MediaReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaReader::~MediaReader() = default;

CZuError MediaReader::Open(const std::string& path, std::unique_ptr<MediaReader>& reader) {
  auto impl = std::make_unique<Impl>();
  const int fd = FXOs::Get().Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", path.c_str());
  impl->fd.Adopt(fd);
  impl->a = archive_read_new();
  if (impl->a == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "No archive reader");
  // Only the tar format is enabled and no decompression filter, so a compressed archive is not
  // recognised.
  if (archive_read_support_format_tar(impl->a) != ARCHIVE_OK ||
      archive_read_open(impl->a, impl.get(), nullptr, &Impl::Read, nullptr) != ARCHIVE_OK) {
    return ArchiveError(FX_HERE, impl->a, "Failed to open the archive");
  }
  reader.reset(new MediaReader(std::move(impl)));
  return CZuError::Success();
}

CZuError MediaReader::Next(std::string& name, uint64_t& size, bool& regular, bool& end) {
  // Names come back as the bytes they were written with: UTF-8 ones as
  // UTF-8, the others as marked binary.
  fxnames::Utf8CharacterType utf8;
  struct archive_entry* entry = nullptr;
  // libarchive skips whatever data of the previous entry was not read, so calling ReadData between
  // two calls is optional.
  const int rc = archive_read_next_header(impl_->a, &entry);
  // At the end name, size and regular keep their old values, so check end before using them.
  end = rc == ARCHIVE_EOF;
  if (end) return CZuError::Success();
  // Unlike WriteHeader, this treats ARCHIVE_WARN as a failure as well.
  if (rc != ARCHIVE_OK) return ArchiveError(FX_HERE, impl_->a, "Failed to read an item header");
  const char* path = archive_entry_pathname(entry);
  // Copied because the entry belongs to the handle and is reused for the next header. A missing
  // name becomes an empty one.
  name = path != nullptr ? path : "";
  size = static_cast<uint64_t>(archive_entry_size(entry));
  regular = archive_entry_filetype(entry) == AE_IFREG;
  return CZuError::Success();
}

CZuError MediaReader::ReadData(const Sink& sink) {
  // Block by block, straight from what the file gave (no copy); items are
  // written whole, so a block that leaves a hole is refused.
  int64_t expected = 0;
  for (;;) {
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(impl_->a, &block, &len, &offset);
    if (rc == ARCHIVE_EOF) return CZuError::Success();
    if (rc != ARCHIVE_OK) return ArchiveError(FX_HERE, impl_->a, "Failed to read item data");
    // After a block of 100 bytes at offset 0 the next must start at 100; one at 150 would leave 50
    // bytes nobody wrote.
    if (offset != expected)
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "An item's data has a hole");
    expected += static_cast<int64_t>(len);
    if (len == 0) continue;
    // The sink must use or copy the block before it returns, as the next read may overwrite it. If
    // it fails, the rest of the entry stays unread.
    CZuError err = sink(block, len);
    if (err.IsError()) return err.Push(FX_HERE);
  }
}

}  // namespace backupmedia
