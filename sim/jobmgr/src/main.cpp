// lm-sim-jobmgr: plays the job manager's console for a site. See
// jobmgr_commands.h for the commands. Exit status: 0 done, 1 failed, 2 bad
// command line.
#include <cstdio>
#include <cstring>

#include "jobmgr_commands.h"

namespace {

struct Command {
  const char* name;
  CZuError (*run)(const lmjobmgr::Words& words);
};

constexpr Command kCommands[] = {
    {"create", lmjobmgr::CreateJob},
    {"quit", lmjobmgr::QuitJob},
    {"show", lmjobmgr::ShowJobs},
};

void PrintUsage() {
  std::fputs(
      "usage: lm-sim-jobmgr COMMAND DIR ...\n"
      "  create DIR --id N --token T --client C --backupset B [--movers M1,M2,...]\n"
      "  quit DIR --id N\n"
      "  show DIR [--id N]\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage();
    return 2;
  }
  for (const Command& command : kCommands) {
    if (std::strcmp(argv[1], command.name) != 0) continue;
    CZuError err = command.run(lmjobmgr::Words(argv + 2, argv + argc));
    if (err.IsError()) {
      std::fprintf(stderr, "lm-sim-jobmgr %s: %s\n", command.name,
                   err.AsString(kErrorFormatMessages).c_str());
      return FXErrorUtil::GetErrNo(err) == 22 ? 2 : 1;
    }
    return 0;
  }
  std::fprintf(stderr, "lm-sim-jobmgr: unknown command [%s]\n", argv[1]);
  PrintUsage();
  return 2;
}
