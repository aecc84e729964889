// The simulated index server's live-update journal (IndexServer/live.log of
// its machine): one tab-separated line per update or up-to-date notice it
// took, in arrival order; the index server makes it at start. A journal
// that cannot be read, a missing one included, or holds a malformed line is
// an error, never "no entries": pollers wait for it to read.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct LiveJournalEntry {
  std::string kind;  // "update" or "uptodate"
  std::string db;
  long long id = 0;
  std::string flags;  // "-", or what the server noticed ("twice", "out-of-order")
};

// The journal's entries in entries; false (error says why, entries empty)
// when it cannot be read.
bool ReadLiveJournal(const std::string& path, std::vector<LiveJournalEntry>& entries,
                     std::string& error);
// The ids of db's updates as they arrived, flags appended ("3!twice").
std::vector<std::string> ArrivedIds(const std::vector<LiveJournalEntry>& entries,
                                    const std::string& db);
// True when db's journal shows an up-to-date notice after update last.
bool UpToDateAfter(const std::vector<LiveJournalEntry>& entries, const std::string& db,
                   long long last);

}  // namespace testsupport
