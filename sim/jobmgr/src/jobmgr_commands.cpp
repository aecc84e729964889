/*
 * Implements the job manager's commands that work on the site's store: making, quitting, ending
 * and showing jobs, and reserving a stream. Each one parses its words, opens the store through
 * OpenStore and then makes its store calls in a chain where the first error skips the later steps.
 * A managed job record holds the job itself, while separate entries hold the machines it reserved,
 * so making or ending a job has to update both. ReserveStream goes further and acts as a job
 * client, which needs the job's token.
 */
#include "jobmgr_commands.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include "command_args.h"
#include "foundation/fx_file.h"
#include "backup/stream_allocator.h"
#include "foundation/site.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_token.h"
#include "sitestore/site_store.h"

namespace lmjobmgr {

namespace {

using lmsite::CommandArgs;

// Looks for the store's file before opening it, so a folder that was never set up as a site gives
// error 2 and a hint, and Open is not called.
CZuError OpenStore(const std::string& dir, std::unique_ptr<SiteStore>& store) {
  const std::string path = SiteStore::PathForSite(dir);
  if (!FXFile::DoesFileExist(path))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "[%s] is not a site (run lm-site init)",
                                   dir.c_str());
  CZuError err = SiteStore::Open(path, store);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Zero is refused because ShowJobs uses an id of 0 to mean that no job was named.
CZuError ParseId(const CommandArgs& args, uint64_t& id) {
  CZuError err = lmsite::ParseNumber("--id", args.Value("--id"), INT64_MAX, id);
  if (!err.IsError() && id == 0) err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--id must not be 0");
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Empty parts are dropped: "m1,,m2," gives "m1" and "m2", and an empty text gives an empty list,
// which CreateJob relies on. Spaces are kept as part of a name.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// "NAME DIR --id N": the job's id and the site's store.
CZuError OpenForJob(const Words& words, const char* name, uint64_t& id,
                    std::unique_ptr<SiteStore>& store) {
  CommandArgs args;
  CZuError err = lmsite::ParseCommandArgs(words, {{"--id", true}}, args);
  if (!err.IsError()) err = lmsite::RequireValues(args, {"--id"});
  // This check must come before positional[0] is read below; the error it sets skips both later
  // steps.
  if (!err.IsError() && args.positional.size() != 1)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: %s DIR --id N", name);
  if (!err.IsError()) err = ParseId(args, id);
  if (!err.IsError()) err = OpenStore(args.positional[0], store);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

CZuError CreateJob(const Words& words) {
  CommandArgs args;
  CZuError err = lmsite::ParseCommandArgs(
      words,
      {{"--id", true}, {"--token", true}, {"--client", true}, {"--backupset", true},
       {"--movers", true}},
      args);
  if (!err.IsError()) err = lmsite::RequireValues(args, {"--id", "--token", "--client", "--backupset"});
  if (!err.IsError() && args.positional.size() != 1)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: create DIR --id N --token T ...");
  SiteManagedJob job;
  if (!err.IsError()) err = ParseId(args, job.jobId);
  if (err.IsError()) return err.Push(FX_HERE);
  // The record gets a digest of the token, not the token itself.
  job.tokenDigest = JobTokenDigest(args.Value("--token"));
  job.client = args.Value("--client");
  job.backupSet = args.Value("--backupset");
  std::unique_ptr<SiteStore> store;
  err = OpenStore(args.positional[0], store);
  if (!err.IsError()) err = store->PutManagedJob(job);
  // A job made again runs again on every machine it reserved.
  size_t changed = 0;
  // This reaches machines recorded when the job was made before, including those that the new
  // --movers list leaves out.
  if (!err.IsError()) err = store->SetJobState(job.jobId, true, changed);
  // A job reserves at least the machine it runs on: without movers named,
  // its client. The job manager records every job it creates.
  std::vector<std::string> movers = SplitCommas(args.Value("--movers"));
  // So a job for client "c1" without --movers gets one entry, on "c1"; with "--movers m1,m2" it
  // gets entries on those two, and "c1" is not added.
  if (movers.empty()) movers.push_back(job.client);
  for (const std::string& mover : movers) {
    // Also covers an error from the store calls above: no mover is recorded after a failure.
    if (err.IsError()) break;
    SiteJob reserved;
    reserved.jobId = job.jobId;
    reserved.client = mover;
    reserved.backupSet = job.backupSet;
    err = store->PutJob(reserved);
  }
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Only files the request to quit; the job's registration and its state on the machines are left as
// they are, unlike in EndJob.
CZuError QuitJob(const Words& words) {
  uint64_t id = 0;
  std::unique_ptr<SiteStore> store;
  CZuError err = OpenForJob(words, "quit", id, store);
  if (!err.IsError()) err = store->RequestJobQuit(id);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Asks the job to quit before ending its registration, then clears its running state on the
// machines. An end that was already reached is not an error, so the command can be repeated.
CZuError EndJob(const Words& words) {
  uint64_t id = 0;
  std::unique_ptr<SiteStore> store;
  CZuError err = OpenForJob(words, "end", id, store);
  if (!err.IsError()) err = store->RequestJobQuit(id);
  if (!err.IsError()) err = store->FinishManagedJob(id, "ended by the job manager");
  // Its registration may have ended on its own meanwhile (error 17).
  const bool registered = !err.IsError();
  if (err.IsError() && FXErrorUtil::GetErrNo(err) == 17) err = CZuError::Success();
  size_t stopped = 0;
  // Runs even when the registration was already over, because the machines' entries may still say
  // the job is running.
  if (!err.IsError()) err = store->SetJobState(id, false, stopped);
  if (err.IsError()) return err.Push(FX_HERE);
  // With the registration already over, two entries changed still print "ended"; only when none
  // changed either does it print "had finished".
  std::printf("job %llu %s\n", static_cast<unsigned long long>(id),
              registered || stopped > 0 ? "ended" : "had finished");
  return CZuError::Success();
}

// Prints a heading line for each job followed by its entries, then the stream reservations in a
// list of their own.
CZuError ShowJobs(const Words& words) {
  CommandArgs args;
  CZuError err = lmsite::ParseCommandArgs(words, {{"--id", true}}, args);
  if (!err.IsError() && args.positional.size() != 1)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: show DIR [--id N]");
  uint64_t id = 0;
  if (!err.IsError() && args.Has("--id")) err = ParseId(args, id);
  std::unique_ptr<SiteStore> store;
  if (!err.IsError()) err = OpenStore(args.positional[0], store);
  std::vector<SiteJobEntry> entries;
  if (!err.IsError()) err = store->ListJobEntries(id, entries);
  if (err.IsError()) return err.Push(FX_HERE);
  // No job has the id 0, so the first entry always starts a heading.
  uint64_t shown = 0;
  for (const SiteJobEntry& entry : entries) {
    // The heading is printed when the id changes from one entry to the next, so one heading per
    // job depends on the store listing a job's entries together.
    if (entry.jobId != shown) {
      shown = entry.jobId;
      bool found = false;
      SiteManagedJob job;
      err = store->GetManagedJob(shown, found, job);
      if (err.IsError()) return err.Push(FX_HERE);
      std::printf("job %llu client=%s backupset=%s quit=%d finished=%d reference-time=%lld\n",
                  static_cast<unsigned long long>(shown), job.client.c_str(),
                  job.backupSet.c_str(), job.quitRequested ? 1 : 0, job.finished ? 1 : 0,
                  static_cast<long long>(job.referenceTime));
    }
    std::printf("  %llu %s %s\n", static_cast<unsigned long long>(entry.jobId),
                entry.kind.c_str(), entry.detail.c_str());
  }
  std::vector<SiteStreamReservation> reservations;
  err = store->ListStreamReservations(static_cast<uint32_t>(id), reservations);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const SiteStreamReservation& r : reservations)
    std::printf("reservation %u job=%u taken=%u released=%d\n", r.rcid, r.jobId, r.takeCount,
                r.released ? 1 : 0);
  return CZuError::Success();
}

// Reserves the stream as the job itself would: it looks up the job's client, takes on that
// machine's identity, registers a job client with the token and lets the allocator do the
// reserving.
CZuError ReserveStream(const Words& words) {
  CommandArgs args;
  CZuError err = lmsite::ParseCommandArgs(words, {{"--id", true}, {"--token", true}}, args);
  if (!err.IsError()) err = lmsite::RequireValues(args, {"--id", "--token"});
  if (!err.IsError() && args.positional.size() != 1)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: reserve DIR --id N --token T");
  uint64_t id = 0;
  if (!err.IsError()) err = ParseId(args, id);
  std::unique_ptr<SiteStore> store;
  if (!err.IsError()) err = OpenStore(args.positional[0], store);
  bool found = false;
  SiteManagedJob job;
  if (!err.IsError()) err = store->GetManagedJob(id, found, job);
  // A lookup that finds nothing is not an error of the store, so it is turned into error 2 here,
  // before job.client is used.
  if (!err.IsError() && !found)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No job %llu", static_cast<unsigned long long>(id));
  if (err.IsError()) return err.Push(FX_HERE);
  // Set before the job client is made, so that it works as the job's own client machine on this
  // site.
  PlatformSite::Set(args.positional[0], job.client);
  TXBkpJobClient client;
  if (!client.init("jobmgr", static_cast<long long>(id), 1, 2, false,
                   args.Value("--token").c_str()))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Job %llu refused the job client",
                                   static_cast<unsigned long long>(id));
  IdxBackupStreamAllocator allocator(&client, IdxBackupStreamAllocator::Holder::kJobManager);
  int granted = 0;
  // Asks for exactly one stream; a refusal becomes error 16, and no reservation line is printed.
  if (!allocator.ReserveStreams(1, granted, false))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 16, "No stream free for job %llu",
                                   static_cast<unsigned long long>(id));
  // front() needs at least one held stream, which is why the refusal has to return above. The
  // printed number is the RCID that archive takes as the last part of --reservation.
  std::printf("reservation %u\n", allocator.Held().front());
  return CZuError::Success();
}

}  // namespace lmjobmgr
