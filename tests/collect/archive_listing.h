// ArchiveListing: what a 7z archive holds, read back with libarchive for
// the tests: each entry's name, kind, size, bytes (files) and link target.
#pragma once

#include <map>
#include <string>

namespace collecttest {

struct ArchivedEntry {
  char kind = '?';  // 'f' file, 'd' folder, 'l' link
  std::string data;    // a file's bytes
  std::string target;  // a link's target
};

// False (reason in error) when path is not a readable 7z archive.
bool ReadArchive(const std::string& path, std::map<std::string, ArchivedEntry>& entries,
                 std::string& error);

}  // namespace collecttest
