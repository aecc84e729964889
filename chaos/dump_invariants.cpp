/*
 * Builds an index of closed archive items by path, then looks on disk for each file the ledgers
 * recorded and checks the missing ones against it. Problems gather in one list, from which the
 * verdict comes. The index points into files, which must stay unchanged meanwhile.
 */
#include "dump_invariants.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "verdict_support.h"

namespace chaos {

namespace {

// Both sides of the match pass through here, so "/m1/a" and "m1/a" meet under one key.
std::string Relative(const std::string& path) {
  return path.empty() || path[0] != '/' ? path : path.substr(1);
}

}  // namespace

Verdict NothingRemovedThatIsNotOnMedia(const std::vector<const FileLedger*>& ledgers,
                                       const std::vector<ArchiveFileRecord>& files) {
  Offenders offenders;
  std::multimap<std::string, const ArchiveItem*> closed;  // relative path -> item
  for (const ArchiveFileRecord& file : files) {
    if (file.state != "closed") continue;
    for (const ArchiveItem& item : file.items) closed.emplace(Relative(item.path), &item);
  }
  size_t recorded = 0;
  for (const FileLedger* ledger : ledgers) {
    for (const std::string& error : ledger->Errors()) offenders.Add(error);
    for (const auto& [path, entry] : ledger->Files()) {
      ++recorded;
      struct stat status {};
      if (::lstat(path.c_str(), &status) == 0) continue;
      // Only ENOENT proves a removal; after another error the file may still be there.
      if (errno != ENOENT) {
        offenders.Add("cannot look for " + path + ": " + std::strerror(errno));
        continue;
      }
      bool onMedia = false;
      const auto range = closed.equal_range(Relative(path));
      // A path can be in several closed files; one match is enough.
      for (auto it = range.first; it != range.second && !onMedia; ++it)
        onMedia = it->second->size == entry.size && it->second->crc32 == entry.crc32;
      if (onMedia) continue;
      offenders.Add(path + (range.first == range.second
                                ? " was removed and is in no closed archive file"
                                : " was removed and no closed archive file holds it as it was"));
    }
  }
  // Without this an empty record would pass with nothing checked.
  if (recorded == 0) offenders.Add("no dump or log was recorded");
  return {"nothing-removed-that-is-not-on-media", offenders.Breach()};
}

}  // namespace chaos
