// The requester's look into a received 7z archive: every entry's name and
// kind, and its extraction with libarchive's secure flags (no absolute
// names, no ".." components, no writing through a link), so an archive
// cannot place anything outside the folder it is extracted into.
// Runs on the requester's main thread (extraction changes the working
// directory for its duration).
#pragma once

#include <string>
#include <vector>

namespace requester {

struct ListedEntry {
  std::string name;
  char kind;  // 'f' file, 'd' folder, 'l' link, '?' other
};

// Checks the start header (its CRC, the next header within the file), then
// reads every entry's data, in order, as it lists (nothing is skipped), so
// the listing is also the archive's check. False (reason in error) when
// archive is not a readable 7z archive or an entry's data does not read.
bool ListArchive(const std::string& archive, std::vector<ListedEntry>& entries,
                 std::string& error);
// Extracts archive into directory (made when missing). False at the first
// entry that cannot be extracted safely, or when the archive (its start
// header checked as by ListArchive) does not read.
bool ExtractArchive(const std::string& archive, const std::string& directory, std::string& error);

}  // namespace requester
