#include "testsupport/live_journal.h"

#include <fstream>
#include <sstream>

#include "testsupport/file_text.h"

namespace testsupport {

std::vector<LiveJournalEntry> ReadLiveJournal(const std::string& path) {
  std::vector<LiveJournalEntry> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = TabFields(line);
    if (f.size() >= 4 && f[0] == "uptodate") entries.push_back({f[0], f[3], 0, ""});
    if (f.size() >= 8 && f[0] == "update") entries.push_back({f[0], f[3], std::stoll(f[4]), f[7]});
  }
  return entries;
}

std::vector<std::string> ArrivedIds(const std::vector<LiveJournalEntry>& entries,
                                    const std::string& db) {
  std::vector<std::string> ids;
  for (const LiveJournalEntry& e : entries)
    if (e.kind == "update" && e.db == db)
      ids.push_back(std::to_string(e.id) + (e.flags == "-" ? "" : "!" + e.flags));
  return ids;
}

bool UpToDateAfter(const std::vector<LiveJournalEntry>& entries, const std::string& db,
                   long long last) {
  bool sawLast = false;
  for (const LiveJournalEntry& e : entries) {
    if (e.db != db) continue;
    if (e.kind == "update" && e.id == last) sawLast = true;
    if (e.kind == "uptodate" && sawLast) return true;
  }
  return false;
}

}  // namespace testsupport
