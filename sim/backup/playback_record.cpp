/*
 * Reads an index server's journal in one pass and sums it up per job. The text is cut to a byte
 * window, then split into lines, and each line that passes the filters updates its job's counts,
 * path set and order flags. ReadPlayback runs the same pass over the whole journal and keeps one
 * job's entry.
 */
#include "playback_record.h"

#include <fcntl.h>

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "foundation/string_util.h"

namespace simbackup {

namespace {

// n of ".../ActionLog_<n>.al"; 0 for another name.
uint64_t LogNumber(const std::string& path) {
  const std::string name = CZuPath::GetBaseName(path);
  const std::string prefix = "ActionLog_";
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  // Parsing stops at the first non-digit, so "ActionLog_12.al" gives 12.
  return std::strtoull(name.c_str() + prefix.size(), nullptr, 10);
}

}  // namespace

std::string PlaybackJournalOf(const std::string& client) {
  return PlatformSite::MachineDir(client) + "/IndexServer/playback.log";
}

CZuError ReadPlaybackOfJobs(const std::string& journal, int engineType,
                            std::map<uint64_t, PlaybackSummary>& summaries,
                            const PlaybackWindow& window) {
  summaries.clear();
  const size_t from = window.from;
  // A missing journal is empty only when reading from the start; with a later offset the open
  // below fails and reports it.
  if (!FXFile::DoesFileExist(journal) && from == 0) return CZuError::Success();
  CZuFile file;
  std::string text;
  CZuError err = file.Open(journal, O_RDONLY, 0);
  if (!err.IsError()) err = file.ReadWholeFile(text);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read [%s]", journal.c_str());
  if (from > text.size())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is shorter than %zu bytes", journal.c_str(), from);
  // The tail goes first, while both offsets still count from the start of the file: from 100 and
  // to 250 leave 150 bytes.
  if (window.to < text.size()) text.erase(window.to);
  text.erase(0, from);

  // Per job: the last log number of each stream component, of any
  // playback and of first playbacks.
  std::map<uint64_t, std::map<std::string, uint64_t>> lastOfComponent;
  std::map<uint64_t, std::map<std::string, uint64_t>> lastFirstOfComponent;
  const std::string engine = std::to_string(engineType);
  const std::string kind = std::to_string(window.requestKind);
  for (const std::string& line : FXString::Split(text, "\n")) {
    const std::vector<std::string> f = FXString::Split(line, "\t");
    if (f.size() != 8 || f[0] != engine) continue;
    if (window.requestKind != kAnyRequestKind && f[7] != kind) continue;
    char* end = nullptr;
    const uint64_t jobId = std::strtoull(f[6].c_str(), &end, 10);
    if (end == f[6].c_str() || *end != '\0') continue;
    PlaybackSummary& summary = summaries[jobId];
    const std::string& path = f[2];
    ++summary.played;
    ++summary.perStream[f[5]];
    // Numbers are compared within one stream and one folder, so a stream writing to two folders
    // has two independent sequences.
    const std::string component = f[5] + "\t" + CZuPath::GetParent(path);
    const uint64_t number = LogNumber(path);
    const bool first = summary.paths.insert(path).second;
    if (!first) ++summary.duplicates;
    if (first && number != 0) {
      uint64_t& lastFirst = lastFirstOfComponent[jobId][component];
      if (number <= lastFirst) summary.firstInOrder = false;
      lastFirst = number;
    }
    // Repeats count here but not above: logs 1, 2, 3, 2, 3 clear inOrder at the second 2, while
    // firstInOrder stays true.
    uint64_t& last = lastOfComponent[jobId][component];
    if (number <= last) summary.inOrder = false;
    last = number;
  }
  return CZuError::Success();
}

CZuError ReadPlayback(const std::string& journal, uint64_t jobId, int engineType,
                      PlaybackSummary& summary) {
  std::map<uint64_t, PlaybackSummary> summaries;
  CZuError err = ReadPlaybackOfJobs(journal, engineType, summaries);
  if (err.IsError()) return err;
  auto it = summaries.find(jobId);
  // A job without lines gets a fresh summary: nothing played, both order flags true.
  summary = it == summaries.end() ? PlaybackSummary() : std::move(it->second);
  return CZuError::Success();
}

}  // namespace simbackup
