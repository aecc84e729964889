#include "playback_record.h"

#include <fcntl.h>

#include <cstdlib>
#include <set>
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
  return std::strtoull(name.c_str() + prefix.size(), nullptr, 10);
}

}  // namespace

std::string PlaybackJournalOf(const std::string& client) {
  return PlatformSite::MachineDir(client) + "/IndexServer/playback.log";
}

CZuError ReadPlayback(const std::string& journal, uint64_t jobId, int engineType,
                      PlaybackSummary& summary) {
  summary = PlaybackSummary();
  if (!FXFile::DoesFileExist(journal)) return CZuError::Success();
  CZuFile file;
  std::string text;
  CZuError err = file.Open(journal, O_RDONLY, 0);
  if (!err.IsError()) err = file.ReadWholeFile(text);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read [%s]", journal.c_str());

  std::set<std::string> seen;
  std::map<std::string, uint64_t> lastOfComponent;
  const std::string job = std::to_string(jobId);
  const std::string engine = std::to_string(engineType);
  for (const std::string& line : FXString::Split(text, "\n")) {
    const std::vector<std::string> f = FXString::Split(line, "\t");
    if (f.size() != 7 || f[6] != job || f[0] != engine) continue;
    const std::string& path = f[2];
    ++summary.played;
    ++summary.perStream[f[5]];
    if (!seen.insert(path).second) ++summary.duplicates;
    uint64_t& last = lastOfComponent[f[5] + "\t" + CZuPath::GetParent(path)];
    const uint64_t number = LogNumber(path);
    if (number <= last) summary.inOrder = false;
    last = number;
  }
  return CZuError::Success();
}

}  // namespace simbackup
