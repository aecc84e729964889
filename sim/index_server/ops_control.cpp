/*
 * Parses the scripted control file into an OpsControl and appends event lines to the operations
 * log, both found under the client's machine directory. Read starts from a default struct and
 * overwrites only what a line names, so a file that cannot be opened yields plain defaults.
 * RecordOps runs its fields through the playback journal's cleaner and appender, and so shares
 * that file format.
 */
#include "ops_control.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/site.h"
#include "playback_journal.h"

namespace simidx {

namespace {

// The whole text must be a decimal number: "250" gives 250, while "250ms" and "abc" give 0. A
// value too large for long long is clamped to its limit by strtoll.
int64_t Number(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' ? value : 0;
}

// The rest of the line after the first word, without leading blanks.
std::string Rest(std::istringstream& words) {
  std::string rest;
  std::getline(words >> std::ws, rest);
  return rest;
}

}  // namespace

std::string OpsControl::Path(const std::string& client) {
  return PlatformSite::MachineDir(client) + "/IndexServer/index_ops.control";
}

OpsControl OpsControl::Read(const std::string& client) {
  OpsControl control;
  std::ifstream in(Path(client));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // A key with no value, such as a bare "lock", is skipped here like a blank line. When a key is
    // repeated the later line wins.
    if (!(words >> key >> value)) continue;
    if (key == "browse") {
      control.browse = value;
    } else if (key == "validation") {
      control.validation = value;
      control.validationText = Rest(words);
    } else if (key == "validation-components") {
      // This shares the validation field with the "validation" key, so whichever of the two lines
      // comes later sets the code, while components stays set either way.
      control.validation = "1014";
      control.components = value;
    } else if (key == "validation-progress") {
      control.progress = Number(value);
    } else if (key == "hardcommit") {
      control.hardcommit = value;
      control.hardcommitText = Rest(words);
    } else if (key == "lock") {
      control.lock = value;
      control.lockReason = Rest(words);
    } else if (key == "unlock") {
      control.unlock = value;
    } else if (key == "playback") {
      control.holdPlayback = value == "hold";
    } else if (key == "playback-delay-ms") {
      control.playbackDelayMs = Number(value);
    } else if (key == "defer-job") {
      control.deferJob = Number(value);
    } else if (key == "hold-job") {
      control.holdJob = Number(value);
    } else if (key == "size") {
      control.sizeSet = true;
      control.size = Number(value);
    } else if (key == "size-browse") {
      control.sizeBrowse = value;
    } else if (key == "view") {
      control.view = value;
    } else if (key == "carry-forward") {
      control.carryForward = value;
      control.carryForwardText = Rest(words);
    } else if (key == "close") {
      control.closeUnanswered = value == "unanswered";
    }
  }
  return control;
}

std::string OpsJournalPath(const std::string& client) {
  return PlatformSite::MachineDir(client) + "/IndexServer/index_ops.log";
}

void RecordOps(const std::string& client, std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& field : fields) {
    if (!line.empty()) line += '\t';
    line += CleanJournalField(field);
  }
  CZuError err = AppendJournalLine(OpsJournalPath(client), line + "\n");
  // A failed append is only printed, so recording never stops the operation being recorded.
  if (err.IsError()) std::fprintf(stderr, "%s\n", err.AsString().c_str());
}

}  // namespace simidx
