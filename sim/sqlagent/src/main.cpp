// lm-sim-sqlagent DIR COMMAND ...: plays the SQL Server agent on DIR.
//   init                                   creates loginfo.db with its tables
//   add-db INSTANCE ID NAME                prints "serial <n>"
//   add-log INSTANCE DB FILE FIRSTLSN LASTLSN START END [--no-bak] [--no-xml]
//           [--size BYTES] [--files-only] [--bad-xml MEMBER]
//                                          writes FILE and its .xml, adds the row
//                                          (replacing one of that name);
//                                          --size: BYTES bytes seeded by FILE's
//                                          name; --files-only: the pair without
//                                          loginfo.db or row; --bad-xml: the .xml
//                                          without that required member
//   add-row FILE [--swept 0|1]             adds FILE's row alone (no files),
//                                          Swept as given (0 when absent)
//   marker NAME --age SECONDS              writes NAME.rmf, its mtime SECONDS ago
//   set-ref FILE COUNT TIME                sets ReferenceCount and ReferenceTime
//   show                                   prints "row <file> swept=<n> refcount=<n>"
//   check                                  prints "integrity <result>"
//   hold-lock                              takes the lock, prints "locked", holds
//                                          it until SIGTERM, then prints "released"
//   hold-exclusive                         as hold-lock, but holds loginfo.db in
//                                          BEGIN EXCLUSIVE (not its lock file)
//   batch FILE                             runs the commands FILE holds, one a
//                                          line, words split by tabs, in order;
//                                          the first that fails ends the batch
// Exit status 0, or 1 with a line on stderr.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent_db.h"
#include "agent_files.h"

namespace {

int Fail(const std::string& what) {
  std::cerr << "lm-sim-sqlagent: " << what << std::endl;
  return 1;
}

// Holds what Holder takes (AgentLock or ExclusiveHold) until SIGTERM.
template <class Holder>
int Hold(const std::string& dir) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  Holder holder(dir);
  std::string error;
  if (!holder.Take(error)) return Fail(error);
  std::cout << "locked" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  holder.Release();
  std::cout << "released" << std::endl;
  return 0;
}

// add-log: the .bak, then its .xml, then the row, as the agent makes them.
int AddLog(AgentDb& db, const std::string& dir, const std::vector<std::string>& args) {
  bool bak = true, xml = true, filesOnly = false;
  int64_t size = -1;
  sqlagent::LogMetadata metadata;
  for (size_t i = 9; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--no-bak") {
      bak = false;
    } else if (args[i] == "--no-xml") {
      xml = false;
    } else if (args[i] == "--files-only") {
      filesOnly = true;
    } else if (args[i] == "--size" && hasValue) {
      size = std::stoll(args[++i]);
      if (size < 0) return Fail("--size must not be negative");
    } else if (args[i] == "--bad-xml" && hasValue) {
      metadata.missingMember = args[++i];
      if (!sqlagent::IsRequiredMember(metadata.missingMember))
        return Fail("--bad-xml names no required member: " + metadata.missingMember);
    } else {
      return Fail("unknown option " + args[i]);
    }
  }
  metadata.dbName = args[3];
  metadata.firstLsn = args[5];
  metadata.lastLsn = args[6];
  metadata.start = std::stoll(args[7]);
  metadata.end = std::stoll(args[8]);
  std::string error;
  if (bak && !sqlagent::WriteLogBackup(dir, args[4], size, metadata.bakBytes, error))
    return Fail(error);
  if (xml && !sqlagent::WriteLogMetadata(dir, args[4], metadata, error)) return Fail(error);
  if (!filesOnly && !db.AddLog(args[2], args[3], args[4], args[5], args[6], metadata.start,
                               metadata.end, error))
    return Fail(error);
  return 0;
}

// One command on DIR: args[0] is DIR, args[1] the command.
int RunCommand(AgentDb& db, const std::vector<std::string>& args) {
  const std::string& dir = args[0];
  const std::string& command = args[1];
  std::string error;
  try {
    if (command == "init" && args.size() == 2) {
      if (!db.Init(error)) return Fail(error);
      return 0;
    }
    if (command == "add-db" && args.size() == 5) {
      int64_t serial = 0;
      if (!db.AddDatabase(args[2], std::stoll(args[3]), args[4], serial, error)) return Fail(error);
      std::cout << "serial " << serial << std::endl;
      return 0;
    }
    if (command == "add-log" && args.size() >= 9) return AddLog(db, dir, args);
    if (command == "add-row" && (args.size() == 3 || args.size() == 5)) {
      int64_t swept = 0;
      if (args.size() == 5) {
        if (args[3] != "--swept" || (args[4] != "0" && args[4] != "1"))
          return Fail("add-row FILE [--swept 0|1]");
        swept = std::stoll(args[4]);
      }
      if (!db.AddRow(args[2], swept, error)) return Fail(error);
      return 0;
    }
    if (command == "marker" && args.size() == 5 && args[3] == "--age") {
      if (!sqlagent::WriteMarker(dir, args[2], std::stoll(args[4]), error)) return Fail(error);
      return 0;
    }
    if (command == "set-ref" && args.size() == 5) {
      if (!db.SetReference(args[2], std::stoll(args[3]), std::stoll(args[4]), error)) {
        return Fail(error);
      }
      return 0;
    }
    if (command == "show" && args.size() == 2) {
      std::vector<std::string> lines;
      if (!db.Show(lines, error)) return Fail(error);
      for (const auto& line : lines) std::cout << line << "\n";
      std::cout.flush();
      return 0;
    }
    if (command == "check" && args.size() == 2) {
      std::string result;
      if (!db.IntegrityCheck(result, error)) return Fail(error);
      std::cout << "integrity " << result << std::endl;
      return 0;
    }
    if (command == "hold-lock" && args.size() == 2) return Hold<AgentLock>(dir);
    if (command == "hold-exclusive" && args.size() == 2) return Hold<ExclusiveHold>(dir);
  } catch (const std::exception& e) {
    return Fail(std::string("bad argument: ") + e.what());
  }
  return Fail("unknown command or wrong arguments: " + command);
}

// batch FILE: each line's tab-separated words are one command on DIR.
int RunBatch(AgentDb& db, const std::string& dir, const std::string& file) {
  std::ifstream in(file);
  if (!in) return Fail("cannot open " + file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::vector<std::string> args{dir};
    std::istringstream words(line);
    for (std::string word; std::getline(words, word, '\t');) args.push_back(word);
    const std::string where = file + ":" + std::to_string(number);
    if (args.size() < 2 || args[1] == "batch") return Fail(where + ": no command");
    if (RunCommand(db, args) != 0) return Fail(where + ": failed");
  }
  if (in.bad()) return Fail("cannot read " + file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return Fail("usage: lm-sim-sqlagent DIR COMMAND ...");
  AgentDb db(args[0]);
  if (args[1] == "batch" && args.size() == 3) return RunBatch(db, args[0], args[2]);
  return RunCommand(db, args);
}
