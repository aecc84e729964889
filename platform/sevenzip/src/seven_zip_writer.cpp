/*
 * Builds a 7z archive through libarchive, one entry at a time. Create sets up the library's
 * writer; each entry then goes in through Header, with a file's bytes following in AddData, and
 * Finish closes the archive. Output leaves through the Write callback, which sends it to the
 * caller's descriptor. Header, AddData, Finish and the teardown each hold a TempFolderScope for
 * the library call, so writers share one mutex and take turns.
 */
#include "seven_zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/os.h"
#include "foundation/utf8_names.h"

namespace sevenzip {

namespace {

CZuError ArchiveError(const FXCodeLocation& where, struct archive* a, const char* what) {
  // The library's errno can be zero or negative, which is no system error number, so EIO stands in
  // for it.
  const int code = archive_errno(a) > 0 ? archive_errno(a) : EIO;
  const char* text = archive_error_string(a);
  return FXErrorUtil::ErrorErrNo(where, code, "%s: %s", what, text != nullptr ? text : "");
}

void FillEntry(struct archive_entry* entry, const std::string& name, const struct stat& st,
               unsigned int type) {
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, type);
  // Keeps the permission, set-id and sticky bits and drops the file type, which is set separately:
  // 0100644 becomes 0644.
  archive_entry_set_perm(entry, st.st_mode & 07777);
  archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Guards TMPDIR while a writer's call runs in the library.
std::mutex g_tempFolderMu;

// While it lives, TMPDIR names folder (under g_tempFolderMu); then the
// process's own value is back. An unset TMPDIR comes back as the system's
// default, "/tmp": once set, the variable is only ever replaced in place,
// which readers on other threads may see either way.
class TempFolderScope {
 public:
  // The mutex is not recursive, so a thread must never open a second scope inside the first.
  explicit TempFolderScope(const std::string& folder) : guard_(g_tempFolderMu) {
    const char* now = std::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer getenv gave.
    previous_ = now != nullptr ? now : "/tmp";
    (void)::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TempFolderScope() { (void)::setenv("TMPDIR", previous_.c_str(), 1); }
  TempFolderScope(const TempFolderScope&) = delete;
  TempFolderScope& operator=(const TempFolderScope&) = delete;

 private:
  // Declared first so that the lock is taken before TMPDIR is read and released only after the
  // destructor has put it back.
  std::lock_guard<std::mutex> guard_;
  std::string previous_;
};

}  // namespace

struct SevenZipWriter::Impl {
  struct archive* a = nullptr;
  int fd = -1;
  std::string folder;  // where the library keeps its temporary

  static la_ssize_t Write(struct archive* a, void* self, const void* data, size_t len) {
    const int fd = static_cast<Impl*>(self)->fd;
    size_t done = 0;
    // A descriptor may accept only part of a block: of 10 bytes, 4 may go first and 6 on the next
    // pass.
    while (done < len) {
      const ssize_t n = FXOs::Get().Write(fd, static_cast<const char*>(data) + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno; it is reported as EIO, since retrying could loop
      // forever.
      if (n <= 0) {
        archive_set_error(a, n < 0 ? errno : EIO, "write failed");
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<la_ssize_t>(len);
  }

  // Takes ownership of entry and frees it on success and failure alike. A warning from the library
  // also counts as failure.
  CZuError Header(struct archive_entry* entry) {
    int rc = ARCHIVE_OK;
    {
      TempFolderScope temp(folder);
      fxnames::Utf8CharacterType utf8;
      rc = archive_write_header(a, entry);
    }
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return ArchiveError(FX_HERE, a, "Failed to write an entry header");
    return CZuError::Success();
  }

  // Freeing an archive that was not closed closes it first, so bytes may still reach fd here, and
  // errors are lost. The descriptor must therefore stay open until the writer is gone.
  ~Impl() {
    if (a == nullptr) return;
    TempFolderScope temp(folder);
    archive_write_free(a);
  }
};

SevenZipWriter::SevenZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
SevenZipWriter::~SevenZipWriter() = default;

CZuError SevenZipWriter::Create(int fd, int level, const std::string& folder,
                                std::unique_ptr<SevenZipWriter>& writer) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->folder = folder.empty() ? "." : folder;
  impl->a = archive_write_new();
  if (impl->a == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "No archive writer");
  const std::string levelText = std::to_string(level);
  // The format must be chosen before its options, and opening comes last. The first failure stops
  // the chain, and impl frees the archive on return.
  if (archive_write_set_format_7zip(impl->a) != ARCHIVE_OK ||
      archive_write_set_format_option(impl->a, "7zip", "compression", "lzma2") != ARCHIVE_OK ||
      archive_write_set_format_option(impl->a, "7zip", "compression-level", levelText.c_str()) !=
          ARCHIVE_OK ||
      archive_write_open2(impl->a, impl.get(), nullptr, &Impl::Write, nullptr, nullptr) !=
          ARCHIVE_OK) {
    return ArchiveError(FX_HERE, impl->a, "Failed to start the 7z archive");
  }
  // Moving the pointer leaves the Impl at the same address, which the library holds as the
  // callback's argument.
  writer.reset(new SevenZipWriter(std::move(impl)));
  return CZuError::Success();
}

CZuError SevenZipWriter::AddDirectory(const std::string& name, const struct stat& st) {
  struct archive_entry* entry = archive_entry_new();
  FillEntry(entry, name, st, AE_IFDIR);
  return impl_->Header(entry);
}

CZuError SevenZipWriter::AddLink(const std::string& name, const std::string& target,
                                 const struct stat& st) {
  struct archive_entry* entry = archive_entry_new();
  FillEntry(entry, name, st, AE_IFLNK);
  archive_entry_set_symlink(entry, target.c_str());
  return impl_->Header(entry);
}

CZuError SevenZipWriter::BeginFile(const std::string& name, const struct stat& st) {
  struct archive_entry* entry = archive_entry_new();
  FillEntry(entry, name, st, AE_IFREG);
  archive_entry_set_size(entry, st.st_size);
  return impl_->Header(entry);
}

CZuError SevenZipWriter::AddData(const void* data, size_t len) {
  la_ssize_t written = 0;
  {
    TempFolderScope temp(impl_->folder);
    written = archive_write_data(impl_->a, data, len);
  }
  // A short count fails just as a negative code does: with 10 bytes offered, 6 and -30 are both
  // errors.
  if (written != static_cast<la_ssize_t>(len))
    return ArchiveError(FX_HERE, impl_->a, "Failed to write entry data");
  return CZuError::Success();
}

CZuError SevenZipWriter::Finish() {
  int rc = ARCHIVE_OK;
  {
    TempFolderScope temp(impl_->folder);
    // Closing explicitly, before the destructor would, lets failures of the final writes reach the
    // caller.
    rc = archive_write_close(impl_->a);
  }
  if (rc != ARCHIVE_OK)
    return ArchiveError(FX_HERE, impl_->a, "Failed to end the 7z archive");
  return CZuError::Success();
}

}  // namespace sevenzip
