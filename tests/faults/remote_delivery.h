// What a receiving log manager of machine "client2" got, read from its
// journal and its store (see tests/shipping/scripted_remote_lm.h), against
// the logs this machine's job wrote. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace faulttest {

// Events of the journal that start with kind ("announce", "file"), counted
// by "<stream> <file>".
std::map<std::string, size_t> JournalCounts(const std::string& journal, const std::string& kind);
// Every file under store, relative to it ("<stream>/<file>").
std::vector<std::string> StoredFiles(const std::string& store);
// The logs (by "<stream> <file>", as LocalLogs gives them) whose copy in
// store is missing or differs from the original.
std::vector<std::string> NotWhole(const std::map<std::string, std::string>& logs,
                                  const std::string& store);

}  // namespace faulttest
