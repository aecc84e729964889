// lm-sim-jobmgr vms DIR --id N --vm GUID,GROUP[,SIZE][,skip] ...
//   records the virtual machines the job manager lists for job N, in the
//   order given (replacing any earlier list; no --vm: an empty list). SIZE
//   is a decimal byte count (absent: the machine has no size); "skip" keeps
//   the machine out of the job's hypervisor view. The description of each is
//   "vm GUID". Error 22 for a bad command line. Runs on the program's one
//   thread.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmjobmgr {

CZuError SetJobVms(const lmsite::Words& words);

}  // namespace lmjobmgr
