// lm-sim-jobmgr: plays the job manager's console for a site. See
// jobmgr_commands.h for the commands. Exit status: 0 done, 1 failed, 2 bad
// command line.
#include <vector>

#include "command_args.h"
#include "archive_command.h"
#include "batch_command.h"
#include "jobmgr_commands.h"
#include "vms_command.h"

namespace {

// Each entry pairs the word typed on the command line with its handler; the handlers share one
// signature, taking the words and returning a CZuError. Nothing ties this table to kUsage, so a
// new command needs an entry here and its own lines there.
const std::vector<lmsite::ConsoleCommand> kCommands = {
    {"create", lmjobmgr::CreateJob},
    {"quit", lmjobmgr::QuitJob},
    {"end", lmjobmgr::EndJob},
    {"show", lmjobmgr::ShowJobs},
    {"archive", lmjobmgr::ArchiveJob},
    {"reserve", lmjobmgr::ReserveStream},
    {"batch", lmjobmgr::BatchArchive},
    {"vms", lmjobmgr::SetJobVms},
};

// Adjacent literals join into one string, so each line carries its own \n and no commas stand
// between them.
constexpr const char kUsage[] =
    "usage: lm-sim-jobmgr COMMAND DIR ...\n"
    "  create DIR --id N --token T --client C --backupset B [--movers M1,M2,...]\n"
    "  quit DIR --id N\n"
    "  end DIR --id N\n"
    "  show DIR [--id N]\n"
    "  archive DIR --id N --token T --lm CLIENT [--app-type A] [--idx-app-type I] [--app-id A]\n"
    "          [--level L] [--options TEXT] [--restart | --again] [--silent]\n"
    "          [--semaphore-token TEXT]\n"
    "          [--db-group NAME] [--db NAME] [--block-level] [--rfc] [--wait SECONDS]\n"
    "          [--copy-prev-cycle]  (job record field 4: copy from the previous cycle)\n"
    "          [--command-job N]  (the command line's -j job, when not --id)\n"
    "          [--reservation JOB:TOKEN:RCID]\n"
    "  reserve DIR --id N --token T\n"
    "  batch DIR --id PARENT --token T --lm CLIENT --db NAME --child JOB:TOKEN:GUID ...\n"
    "        [--options TEXT] [--wait SECONDS] [--from CLIENT]  (the machine it plays)\n"
    "  vms DIR --id N [--vm GUID,GROUP[,SIZE][,skip]] ...\n";

}  // namespace

int main(int argc, char** argv) {
  // The result becomes the exit status unchanged, so the 0, 1 and 2 promised at the top have to
  // come out of RunConsole.
  return lmsite::RunConsole("lm-sim-jobmgr", argc, argv, kCommands, kUsage);
}
