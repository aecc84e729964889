/*
 * Reads a tab-separated journal into entries and answers two questions about one database: which
 * updates arrived, and whether an up-to-date mark follows a given update. Reading is all or
 * nothing, so a line of neither known form empties the result and fails the call. The two
 * questions work only on the parsed entries and keep their order in the file.
 */
#include "testsupport/live_journal.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testsupport/file_text.h"

namespace testsupport {

bool ReadLiveJournal(const std::string& path, std::vector<LiveJournalEntry>& entries,
                     std::string& error) {
  entries.clear();
  std::ifstream in(path);
  if (!in.is_open()) {
    error = "cannot open the live journal " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = TabFields(line);
    if (f.size() >= 4 && f[0] == "uptodate") {
      // An up-to-date mark carries no update, so its id is 0 and its flags are empty.
      entries.push_back({f[0], f[3], 0, ""});
      continue;
    }
    if (f.size() >= 8 && f[0] == "update") {
      char* end = nullptr;
      const long long id = std::strtoll(f[4].c_str(), &end, 10);
      // The end pointer rejects an empty id and one with a tail such as "12x"; both drop through
      // to the malformed-line error.
      if (end != f[4].c_str() && *end == '\0') {
        entries.push_back({f[0], f[3], id, f[7]});
        continue;
      }
    }
    error = path + ": a malformed line [" + line + "]";
    entries.clear();
    return false;
  }
  if (in.bad()) {
    error = "cannot read the live journal " + path;
    entries.clear();
    return false;
  }
  return true;
}

std::vector<std::string> ArrivedIds(const std::vector<LiveJournalEntry>& entries,
                                    const std::string& db) {
  std::vector<std::string> ids;
  // Flags of "-" mean none: update 7 gives "7" with "-" and "7!D" with "D".
  for (const LiveJournalEntry& e : entries)
    if (e.kind == "update" && e.db == db)
      ids.push_back(std::to_string(e.id) + (e.flags == "-" ? "" : "!" + e.flags));
  return ids;
}

bool UpToDateAfter(const std::vector<LiveJournalEntry>& entries, const std::string& db,
                   long long last) {
  // Order decides: for last 5, a mark before update 5 does not count, and one anywhere after it
  // does.
  bool sawLast = false;
  for (const LiveJournalEntry& e : entries) {
    if (e.db != db) continue;
    if (e.kind == "update" && e.id == last) sawLast = true;
    if (e.kind == "uptodate" && sawLast) return true;
  }
  return false;
}

}  // namespace testsupport
