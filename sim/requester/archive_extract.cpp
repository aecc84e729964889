#include "archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/utf8_names.h"

namespace requester {

namespace {

constexpr int kSecureFlags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                             ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME |
                             ARCHIVE_EXTRACT_PERM;

std::string ErrorOf(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unreadable archive";
}

// Reads the current entry's data to its end and drops it. The listing
// never leaves data to libarchive's skip (in a solid 7z archive the skip
// only counts the bytes passed over, to decode them all at a later read,
// and has reported a large archive that is whole as truncated). Read in
// order, every entry's data is decoded as it comes and its checksum
// checked, so an archive that lists is one that reads.
bool ReadThrough(struct archive* a, std::string& error) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int got;
  while ((got = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
  }
  if (got == ARCHIVE_EOF) return true;
  error = ErrorOf(a);
  return false;
}

struct archive* OpenReader(const std::string& path) {
  struct archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  // A failed open shows at the first header read.
  (void)archive_read_open_filename(a, path.c_str(), 64 * 1024);
  return a;
}

}  // namespace

bool ListArchive(const std::string& archive, std::vector<ListedEntry>& entries,
                 std::string& error) {
  // 7z names are Unicode: they come out as UTF-8 bytes, whatever the locale.
  fxnames::Utf8CharacterType utf8;
  struct archive* a = OpenReader(archive);
  struct archive_entry* entry = nullptr;
  bool ok = true;
  for (;;) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      error = ErrorOf(a);
      ok = false;
      break;
    }
    const unsigned int type = archive_entry_filetype(entry);
    entries.push_back({archive_entry_pathname(entry),
                       type == AE_IFDIR   ? 'd'
                       : type == AE_IFLNK ? 'l'
                       : type == AE_IFREG ? 'f'
                                          : '?'});
    if (!ReadThrough(a, error)) {
      ok = false;
      break;
    }
  }
  archive_read_free(a);
  return ok;
}

bool ExtractArchive(const std::string& archive, const std::string& directory, std::string& error) {
  char previous[4096];
  if (getcwd(previous, sizeof(previous)) == nullptr) {
    error = "no working directory";
    return false;
  }
  (void)mkdir(directory.c_str(), 0750);
  fxnames::Utf8CharacterType utf8;
  struct archive* a = OpenReader(archive);
  struct archive* disk = archive_write_disk_new();
  archive_write_disk_set_options(disk, kSecureFlags);
  bool ok = chdir(directory.c_str()) == 0;
  if (!ok) error = "cannot enter " + directory;
  struct archive_entry* entry = nullptr;
  while (ok) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      error = ErrorOf(a);
      ok = false;
      break;
    }
    if (archive_write_header(disk, entry) != ARCHIVE_OK) {
      error = std::string(archive_entry_pathname(entry)) + ": " + ErrorOf(disk);
      ok = false;
      break;
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int got;
    while ((got = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(disk, block, size, offset) != ARCHIVE_OK) {
        error = ErrorOf(disk);
        ok = false;
        break;
      }
    }
    if (ok && got != ARCHIVE_EOF) {
      error = ErrorOf(a);
      ok = false;
    }
    if (ok && archive_write_finish_entry(disk) != ARCHIVE_OK) {
      error = ErrorOf(disk);
      ok = false;
    }
  }
  archive_write_close(disk);
  archive_write_free(disk);
  archive_read_free(a);
  if (chdir(previous) != 0 && ok) {
    error = "cannot go back to the working directory";
    ok = false;
  }
  return ok;
}

}  // namespace requester
