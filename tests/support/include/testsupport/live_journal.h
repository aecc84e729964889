// The simulated index server's live-update journal (IndexServer/live.log of
// its machine): one tab-separated line per update or up-to-date notice it
// took, in arrival order. Readers for tests that poll it: a journal not yet
// written reads as no entries.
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

std::vector<LiveJournalEntry> ReadLiveJournal(const std::string& path);
// The ids of db's updates as they arrived, flags appended ("3!twice").
std::vector<std::string> ArrivedIds(const std::vector<LiveJournalEntry>& entries,
                                    const std::string& db);
// True when db's journal shows an up-to-date notice after update last.
bool UpToDateAfter(const std::vector<LiveJournalEntry>& entries, const std::string& db,
                   long long last);

}  // namespace testsupport
