// lm-sim-sqlagent DIR COMMAND ...: plays the SQL Server agent on DIR.
//   init                                   creates loginfo.db with its tables
//   add-db INSTANCE ID NAME                prints "serial <n>"
//   add-log INSTANCE DB FILE FIRSTLSN LASTLSN START END [--no-bak] [--no-xml]
//                                          writes FILE and its .xml, adds the row
//   set-ref FILE COUNT TIME                sets ReferenceCount and ReferenceTime
//   show                                   prints "row <file> swept=<n> refcount=<n>"
//   check                                  prints "integrity <result>"
//   hold-lock                              takes the lock, prints "locked", holds
//                                          it until SIGTERM, then prints "released"
// Exit status 0, or 1 with a line on stderr.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "agent_db.h"

namespace {

int Fail(const std::string& what) {
  std::cerr << "lm-sim-sqlagent: " << what << std::endl;
  return 1;
}

int HoldLock(const std::string& dir) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  AgentLock lock(dir);
  std::string error;
  if (!lock.Take(error)) return Fail(error);
  std::cout << "locked" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  lock.Release();
  std::cout << "released" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return Fail("usage: lm-sim-sqlagent DIR COMMAND ...");
  const std::string dir = args[0];
  const std::string command = args[1];
  AgentDb db(dir);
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
    if (command == "add-log" && args.size() >= 9) {
      bool bak = true, xml = true;
      for (size_t i = 9; i < args.size(); ++i) {
        if (args[i] == "--no-bak") bak = false;
        else if (args[i] == "--no-xml") xml = false;
        else return Fail("unknown option " + args[i]);
      }
      if (!db.AddLog(args[2], args[3], args[4], args[5], args[6], std::stoll(args[7]),
                     std::stoll(args[8]), bak, xml, error)) {
        return Fail(error);
      }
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
    if (command == "hold-lock" && args.size() == 2) return HoldLock(dir);
  } catch (const std::exception& e) {
    return Fail(std::string("bad argument: ") + e.what());
  }
  return Fail("unknown command or wrong arguments: " + command);
}
