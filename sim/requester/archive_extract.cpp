#include "archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "foundation/crc.h"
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

uint64_t LittleEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The 32-byte start header: signature, version, its CRC-32 over the 20
// bytes after it, then the next header's offset (from the start header's
// end), size and CRC-32. libarchive reads the next header where the start
// header says without checking the start header's own CRC, so a damaged
// one can still list; it is checked here, and the next header must lie
// within the file.
bool CheckStartHeader(const std::string& path, std::string& error) {
  static constexpr unsigned char kSignature[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  constexpr uint64_t kStartHeaderSize = 32;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff fileSize = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  unsigned char header[kStartHeaderSize];
  if (fileSize < static_cast<std::streamoff>(kStartHeaderSize) || !in.seekg(0) ||
      !in.read(reinterpret_cast<char*>(header), sizeof header)) {
    error = path + ": no 7z start header";
    return false;
  }
  if (std::memcmp(header, kSignature, sizeof kSignature) != 0) {
    error = path + ": not a 7z archive";
    return false;
  }
  CZuCRC32 crc;
  crc.UpdateCRC32(header + 12, 20);
  if (crc.GetCRC32() != LittleEndian(header + 8, 4)) {
    error = path + ": damaged 7z start header (its CRC does not match)";
    return false;
  }
  const uint64_t offset = LittleEndian(header + 12, 8);
  const uint64_t size = LittleEndian(header + 20, 8);
  const uint64_t room = static_cast<uint64_t>(fileSize) - kStartHeaderSize;
  if (offset > room || size > room - offset) {
    error = path + ": damaged 7z start header (its next header lies beyond the file)";
    return false;
  }
  return true;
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
  if (!CheckStartHeader(archive, error)) return false;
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
  if (!CheckStartHeader(archive, error)) return false;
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
