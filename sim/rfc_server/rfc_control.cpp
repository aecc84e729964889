/*
 * Reads the fault script and appends to the request record, both text files in the machine's
 * RemoteFileCacheServer folder. Read builds a new RfcControl on each call, so an edit to the
 * script counts from the next read. Record reports its own failures on stderr only, so they do not
 * change a request's answer.
 */
#include "rfc_control.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "foundation/site.h"

namespace simrfc {

namespace {

// Text that is not wholly a decimal number gives 0: "12" gives 12, but "12x" gives 0, which for
// init and backup means no scripted fault.
int64_t Number(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' ? value : 0;
}

std::string Clean(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::string RfcControl::Path(const std::string& client) {
  return PlatformSite::MachineDir(client) + "/RemoteFileCacheServer/rfc.control";
}

RfcControl RfcControl::Read(const std::string& client) {
  RfcControl control;
  // A file that cannot be opened yields no lines, so the defaults stand.
  std::ifstream in(Path(client));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key)) continue;
    if (key == "silent") {
      control.silent = true;
      continue;
    }
    if (key == "other") {
      control.other = true;
      continue;
    }
    if (key == "hold") {
      control.hold = true;
      words >> control.holdClass;
      continue;
    }
    // The words handled above need no value; any other key without one is dropped here.
    if (!(words >> value)) continue;
    if (key == "init") {
      control.initCode = Number(value);
    } else if (key == "backup") {
      control.backupCode = Number(value);
      // Takes the rest of the line with its inner spaces: "backup 5 disk is full" gives code 5 and
      // text "disk is full".
      std::getline(words >> std::ws, control.backupText);
    } else if (key == "fail-vm") {
      control.failVms.insert(value);
    } else if (key == "ack") {
      // Kept apart from the code so that "ack 0" can still override a failed batch.
      control.ackSet = true;
      control.ackCode = Number(value);
      std::getline(words >> std::ws, control.ackText);
    } else if (key == "delay-ms") {
      control.delayMs = Number(value);
    }
  }
  return control;
}

std::string RecordPath(const std::string& client) {
  return PlatformSite::MachineDir(client) + "/RemoteFileCacheServer/rfc.log";
}

void Record(const std::string& client, const std::string& kind,
            const std::initializer_list<std::pair<const char*, std::string>>& fields) {
  std::string line = kind;
  for (const auto& [key, value] : fields) line += std::string("\t") + key + "=" + Clean(value);
  line += "\n";
  const std::string path = RecordPath(client);
  CZuError err = CZuDirectory::Create(CZuPath::GetParent(path), true);
  CZuFile out;
  if (!err.IsError()) err = out.Open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!err.IsError()) err = out.Write(line.data(), line.size(), nullptr);
  if (err.IsError()) std::fprintf(stderr, "lm-sim-rfc-server: %s\n", err.AsString().c_str());
}

}  // namespace simrfc
