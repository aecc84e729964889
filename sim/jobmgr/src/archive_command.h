// lm-sim-jobmgr's archive command: the job manager's archive-index request
// for a job, built from what the site knows, handed to the log manager of a
// machine as the job manager does (through the on-demand launcher and a job
// message to the host), or sent as a silent message; then waits for the
// job's completion semaphore.
//
//   archive DIR --id N --token T --lm CLIENT [--app-type A] [--idx-app-type I]
//           [--app-id A] [--level L] [--options TEXT] [--restart | --again] [--silent]
//           [--semaphore-token TEXT] [--db-group NAME] [--db NAME] [--block-level]
//           [--wait SECONDS] [--reservation JOB:TOKEN:RCID]
//
// --restart sends the restart form (the job record's reference time: only
// the index operations run), refused (error 22) unless the job has a closed
// "IdxLogs_V1" on media. --again runs a job again as the job manager does
// after a cut or failed run: the restart form when its logs reached media,
// else the whole job again; it prints "archive runs again as a restart" or
// "archive runs again whole" first, or sends nothing and prints "archive
// not run: job N has ended" for a job site.db records done, "archive not
// run: the registration of job N has ended" for one whose last run ended
// its registration (its token's life).
// --db names the database (the request's database name, used when the
// backup set uses database names); --block-level marks a block-level job;
// --reservation names a stream reserved for the job elsewhere (request
// field 41). The job token also goes in request field 7.
// Prints "archive submit status S" (or "archive ack C" for --silent) and
// fails (exit 1) when the host refused the job (status 2); then "archive
// completed" when the semaphore was released within --wait (default 600)
// seconds of the site's clock, or "archive not completed"; then what the
// job reported to the job manager after the request left: "archive outcome
// status=[S] failure=[F]" (its last status entry and its failure marks,
// "none" when absent). It fails (exit 1) whenever the job did not complete:
// the semaphore not released, a failure marked, or a status other than a
// completion ("status=1"; none at all only for a silent job). A job that
// completed has ended its archive phase: site.db records it done on every
// machine it reserved; a cut or failed run leaves it running. With
// --semaphore-token or --kind 1 it waits for nothing after the submit: the
// job's end is read with show, and its state is left as it was. Runs on the
// program's one thread; the token reaches only the request.
#pragma once

#include <cstdint>
#include <string>

#include "command_args.h"
#include "foundation/error.h"

class SiteStore;
namespace JobManager {
class ArchiveIndexParam;
}

namespace lmjobmgr {

// What an archive request is built from.
struct Inputs {
  uint64_t jobId = 0;
  uint64_t commandJob = 0;  // the command line's "-j" job: jobId unless forged
  std::string token;
  std::string lmClient;
  int64_t appType = 33;
  int64_t idxAppType = 0;
  uint64_t appId = 1;
  uint64_t level = 1;
  std::string extraOptions;
  bool restart = false;  // the restart form, refused without the logs on media
  bool again = false;    // run again: the restart form only with the logs on media
  bool silent = false;
  std::string completionText;
  std::string dbGroup;
  std::string dbName;
  bool blockLevel = false;
  bool remoteCache = false;
  bool copyPrevCycle = false;  // job record field 4
  bool reservationSet = false;  // --reservation JOB:TOKEN:RCID
  uint64_t reservationJob = 0;
  std::string reservationToken;
  uint64_t reservationRcid = 0;
  // Kind 1, a database-log backup: the restart string, and the source
  // client's operating system (1: paths with '/'), instance and client ids.
  uint64_t kind = 0;
  std::string restartString;
  uint64_t osId = 1;
  uint64_t instanceId = 0;
  uint64_t sourceClientId = 0;
};

// The archive request of in.jobId as the job manager builds it from what
// the site knows (error 2 when the job is not known); restarted tells
// whether it is the restart form.
CZuError BuildRequest(SiteStore& store, const Inputs& in, JobManager::ArchiveIndexParam& request,
                      bool& restarted);

CZuError ArchiveJob(const lmsite::Words& words);

}  // namespace lmjobmgr
