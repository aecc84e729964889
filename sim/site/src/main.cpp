// lm-site: makes a site folder (registry, machines, site store) and fills
// its site store. See site_commands.h for the commands. Exit status: 0 done,
// 1 failed, 2 bad command line.
#include <vector>

#include "cleanup_commands.h"
#include "command_args.h"
#include "credential_commands.h"
#include "live_logs_media.h"
#include "mount_path_commands.h"
#include "oracle_pieces_command.h"
#include "site_commands.h"
#include "sql_history_commands.h"
#include "subclients_command.h"

namespace {

// The table RunConsole searches from the top, comparing whole names, so "arch" does not find
// "archive-group". Each handler takes the words after the command name and returns a CZuError. A
// name that is in kUsage but not here is answered as an unknown command, so a new command needs an
// entry in both.
const std::vector<lmsite::ConsoleCommand> kCommands = {
    {"init", lmsite::InitSite},
    {"add-machine", lmsite::AddMachine},
    {"rekey-machine", lmsite::RekeyMachine},
    {"revoke-machine", lmsite::RevokeMachine},
    {"upgrade", lmsite::UpgradeSite},
    {"assign", lmsite::AssignIndexServer},
    {"job", lmsite::PutJob},
    {"backupset", lmsite::SetBackupSetAnswers},
    {"server-time", lmsite::SetServerTime},
    {"transaction-id", lmsite::SetTransactionId},
    {"set", lmsite::SetRegistryValue},
    {"archive-group", lmsite::PutArchiveGroup},
    {"subclients", lmsite::SetSubclients},
    {"live-logs-media", lmsite::PutLiveLogsOnMedia},
    {"archive-index", lmsite::SetArchiveIndex},
    {"checkpoint", lmsite::SetCheckpointDetail},
    {"mount-path", lmsite::AddMountPath},
    {"client-id", lmsite::SetClientId},
    {"rfc-recorded", lmsite::RecordRfcCache},
    {"oracle-pieces", lmsite::ListOraclePieces},
    {"sql-instance", lmsite::SetSqlInstance},
    {"sql-history", lmsite::ListSqlHistory},
};

// Printed when no command or an unknown one is given; a known command with bad arguments reports
// its own error instead. The compiler joins the pieces, so a line ends only at "\n": the backupset
// line is split after "--server-time " and still prints as one line. Keep the trailing space when
// splitting a line this way.
constexpr const char kUsage[] =
    "usage: lm-site COMMAND DIR ...\n"
    "  init DIR [--time-scale X] [--central-server NAME]\n"
    "  add-machine DIR CLIENT [--days N]\n"
    "  rekey-machine DIR CLIENT [--days N]\n"
    "  revoke-machine DIR CLIENT\n"
    "  upgrade DIR\n"
    "  assign DIR --backupset B --db D --server CLIENT [--engine N]\n"
    "         [--server-name NAME] [--second-id S] [--third-id T]\n"
    "  job DIR --id N --client C --backupset B (--running | --done)\n"
    "      [--app-type N] [--alt-db NAME] [--attribute N]\n"
    "  backupset DIR --backupset B [--alt-db-name yes|no] [--server-time "
    "yes|no]\n"
    "            [--quota BYTES|media|none]\n"
    "  server-time DIR (SECONDS | clear)\n"
    "  transaction-id DIR --backupset B --db D --id N\n"
    "  set DIR SECTION NAME VALUE [--machine CLIENT]\n"
    "  archive-group DIR --number N --installation I --data-type T [--app-id "
    "A] [--copy C]\n"
    "  subclients DIR --backupset B [--app-ids A,B,...] NAME...\n"
    "  live-logs-media DIR --client C --backupset B --db D FOLDER...\n"
    "  archive-index DIR --backupset B (--disabled | --enabled)\n"
    "  checkpoint DIR --key K --time SECONDS\n"
    "  mount-path DIR --app-id A --mover CLIENT --path DIR [--path-id N] [--status N]\n"
    "  client-id DIR CLIENT ID\n"
    "  rfc-recorded DIR --job J --server M\n"
    "  oracle-pieces DIR\n"
    "  sql-instance DIR --installation I --app-id A --instance ID --name NAME\n"
    "  sql-history DIR [--db NAME]\n";

}  // namespace

int main(int argc, char** argv) {
  // The result is the process's exit status. For "checkpoint D --key K --time 60" the search stops
  // at "checkpoint" and SetCheckpointDetail gets five words, D to 60. With "--time x" ParseNumber
  // returns error 22 and the status is 2; had the store failed with another error number, it would
  // be 1.
  return lmsite::RunConsole("lm-site", argc, argv, kCommands, kUsage);
}
