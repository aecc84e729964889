// The commands of lm-sim-jobmgr, each on the site folder named by its first
// word; error 22 for a bad command line.
//
//   create DIR --id N --token T --client C --backupset B [--movers M1,M2,...]
//       a job the job manager runs, with its token, client and backup set,
//       and the data movers it reserved (its client when none is named),
//       each recorded as running the job; a job made again runs again on
//       every machine it reserved
//   quit DIR --id N      asks the running job to quit
//   end DIR --id N       ends a job (one that failed for good, or whose
//                        archive phase is over): asks it to quit, ends its
//                        registration ("ended by the job manager") and
//                        records it done on every machine it reserved;
//                        prints "job N ended", or "job N had finished" when
//                        both had ended already
//   show DIR [--id N]    prints each job's state, everything recorded
//                        (registrations, statuses, events, pending causes,
//                        marks, restart information, reference time, end
//                        of work; never a token) and its stream reservations
//   reserve DIR --id N --token T
//       reserves one media stream for the job through a registered job
//       client and keeps it; prints "reservation RCID"
//
// A command that runs a job (archive, batch) exits non-zero when the job did
// not complete. Run on the program's one thread.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmjobmgr {

using lmsite::Words;

CZuError CreateJob(const Words& words);
CZuError QuitJob(const Words& words);
CZuError EndJob(const Words& words);
CZuError ShowJobs(const Words& words);
CZuError ReserveStream(const Words& words);

}  // namespace lmjobmgr
