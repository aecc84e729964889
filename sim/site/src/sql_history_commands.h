// lm-site sql-instance DIR --installation I --app-id A --instance ID --name
// NAME: the SQL Server instance ID (named NAME) of application A of
// installation I. lm-site sql-history DIR [--db NAME]: prints the central
// server's history of swept SQL Server logs (of database NAME, compared
// byte-wise), one a line in the order stored:
// "instance=<id> db=<name> first=<lsn> last=<lsn> job=<id> app=<id>
// afile=<id> group=<n> installation=<id> offset=<n> recovery=<n>".
// Run on the program's one thread; error 22 for a bad command line.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmsite {

CZuError SetSqlInstance(const Words& words);
CZuError ListSqlHistory(const Words& words);

}  // namespace lmsite
