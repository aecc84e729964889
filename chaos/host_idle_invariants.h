// The check that no log manager's host still holds a job once the run has
// settled: each host is started when it is down, used once (a query of the
// live road's database, which re-arms the service's idle handshake) and
// must then take a new idle signal from its service within a limit, which
// it does only when no job is registered with it and nothing runs; once
// every host is idle, the job manager shows no job that is not finished
// whose last job-control registration one of those hosts made. A
// registration whose host is gone (killed or stopped mid-job) is held by
// no host: the job manager keeps that job for its phase to run again. A
// host that never goes idle is a breach naming the jobs the job manager
// shows unfinished that this host registered. A rebuild whose index server
// was killed keeps its host busy only until the server started again
// resumes it. Reads the hosts' logs and the job manager's view;
// runs lm-sim-live-client and lm-sim-jobmgr.
//
// Threads: the run's main thread, with no fault or road running (it may
// start a host). Failures: a host that cannot be started, used or read is
// a breach.
#pragma once

#include "chaos_site.h"
#include "invariants.h"

namespace chaos {

Verdict NoJobHeldByIdleHost(ChaosSite& site);

}  // namespace chaos
