// The commands of lm-site. Each takes the words after its name, does its
// work on the site folder named by its first word and returns the result;
// error 22 for a bad command line.
//
//   init DIR [--time-scale X] [--central-server NAME]   (also makes the
//        owner-only media/, the site's certificate authority and the
//        secured-browse key; the central server's name defaults to "cs")
//   add-machine DIR CLIENT [--days N]   (issues the machine's key and
//        certificate, valid N days, when it has none)
//   assign DIR --backupset B --db D --server CLIENT [--engine N]
//              [--server-name NAME] [--second-id S] [--third-id T]
//   job DIR --id N --client C --backupset B (--running | --done)
//           [--app-type N] [--alt-db NAME] [--attribute N]
//   backupset DIR --backupset B [--alt-db-name yes|no] [--server-time yes|no]
//             [--quota BYTES|media|none]
//   server-time DIR (SECONDS | clear)
//   transaction-id DIR --backupset B --db D --id N   (the database is then known)
//   set DIR SECTION NAME VALUE [--machine CLIENT]
//   archive-group DIR --number N --installation I --data-type T [--app-id A]
//                 [--copy C]   (app id 0 or none: every application)
//
// Run on the program's one thread.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmsite {

CZuError InitSite(const Words& words);
CZuError AddMachine(const Words& words);
CZuError AssignIndexServer(const Words& words);
CZuError PutJob(const Words& words);
// rfc-recorded DIR --job J --server M: records that storage server M
// recorded job J's remote file cache. M is kept as given (the central
// server's answer carries it as the server's names).
CZuError RecordRfcCache(const Words& words);
CZuError SetTransactionId(const Words& words);
CZuError SetBackupSetAnswers(const Words& words);
CZuError SetServerTime(const Words& words);
CZuError SetRegistryValue(const Words& words);
CZuError PutArchiveGroup(const Words& words);

}  // namespace lmsite
