// lm-sim-jobmgr's batch command: the job manager's batch archive of a
// virtual-machine backup's child jobs, sent on a session to the log manager
// of a machine (which must be running).
//
//   batch DIR --id PARENT --token T --lm CLIENT --db NAME
//         --child JOB:TOKEN:GUID ... [--options TEXT] [--wait SECONDS] [--from CLIENT]
//
// The session is made with the credentials of --from, a machine of the
// site (default the log manager's own machine).
// The parent and every child were made with create. The list's fields 1-5
// come from the parent (its token in field 5); one archive request per
// child, built as archive builds one (its own token in field 7 and "-jt",
// --db as its database name, --options added to its command line, the GUID
// in field 27). Prints "batch vm
// <group> <guid> <status>" per answer and "batch ack <code>" for the
// acknowledgement; fails when nothing more arrives within --wait (default
// 600) seconds, and (error 5) when the batch did not complete: an
// acknowledgement other than 0, or a child answered with a failure or not
// answered. A child answered as archived (status 0) has ended its archive
// phase, and the parent once every child was and the batch acknowledged
// with 0: site.db records each done; the others stay running. Runs on the
// program's one thread; tokens reach only the list.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmjobmgr {

CZuError BatchArchive(const lmsite::Words& words);

}  // namespace lmjobmgr
