/*
 * Reads a 7z archive entry by entry through libarchive into the caller's map, keyed by name
 * without the trailing slash of folders. The first failure ends the loop, and entries read until
 * then stay in the map.
 */
#include "archive_listing.h"

#include <archive.h>
#include <archive_entry.h>

namespace collecttest {

bool ReadArchive(const std::string& path, std::map<std::string, ArchivedEntry>& entries,
                 std::string& error) {
  struct archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  bool ok = archive_read_open_filename(a, path.c_str(), 64 * 1024) == ARCHIVE_OK;
  struct archive_entry* entry = nullptr;
  while (ok) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      ok = false;
      break;
    }
    std::string name = archive_entry_pathname(entry);
    if (name.size() > 1 && name.back() == '/') name.pop_back();  // folders read with a "/"
    ArchivedEntry& e = entries[name];
    const unsigned int type = archive_entry_filetype(entry);
    e.kind = type == AE_IFDIR ? 'd' : type == AE_IFLNK ? 'l' : type == AE_IFREG ? 'f' : '?';
    if (type == AE_IFLNK && archive_entry_symlink(entry) != nullptr)
      e.target = archive_entry_symlink(entry);
    char buffer[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof(buffer))) > 0)
      e.data.append(buffer, static_cast<size_t>(n));
    // A negative count is a read error, zero the end of the entry's data; clearing ok also ends
    // the outer loop.
    if (n < 0) ok = false;
  }
  // The message belongs to the archive handle, so it is copied before the handle is freed.
  if (!ok) error = archive_error_string(a) != nullptr ? archive_error_string(a) : "unreadable";
  archive_read_free(a);
  return ok;
}

}  // namespace collecttest
