/*
 * Runs one archive command for a job: it turns the options into Inputs, builds an
 * ArchiveIndexParam from them and the site store's records, and gets it to a log manager. The
 * request travels as text through an on-demand host or, when silent, directly over a session.
 * ArchiveJob then waits for a named semaphore and judges the run by the journal entries added
 * since the request. The order matters: the semaphore must exist and the newest journal entry must
 * be noted before the request leaves. The job is marked as ended only after both the semaphore and
 * the journal show success.
 */
#include "archive_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

#include <unistd.h>

#include "appmgr/platform_info.h"
#include "appmgr/platform_settings.h"
#include "foundation/site.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "network/host_names.h"
#include "network/ondemand_client.h"
#include "network/tx_network.h"
#include "runtime/named_semaphore.h"
#include "sitestore/site_store.h"

namespace lmjobmgr {

namespace {

using lmsite::CommandArgs;

constexpr uint32_t kParam = JobManager::ArchiveIndexParam::kTag;
constexpr uint32_t kRecord = JobManager::JobRecord::kTag;
constexpr uint32_t kDm = JobManager::ReservedDm::kTag;
constexpr uint32_t kServer = JobManager::IdxSrvrInfo::kTag;
// A closed archive file of this name is what shows that a job's logs reached media, which
// BuildRequest needs for a restart.
constexpr char kLogAfileName[] = "IdxLogs_V1";
// The job's remote file cache on media holds no logs.
constexpr char kRemoteCacheAfileName[] = "RemoteFileCache";
// Limits connecting and sending, and is the default wait for an answer; a silent request waits for
// its answer as long as --wait says.
constexpr int kSendSecs = 120;

// An empty mangled name is treated like an unknown machine, so callers get either a name they can
// use or an error.
CZuError Mangled(const std::string& client, std::string& mangled) {
  TXPlatformInfo info;
  if (!info.getClientHostNameMangled(client, mangled) || mangled.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No machine [%s] at the site", client.c_str());
  return CZuError::Success();
}


// "JOB:TOKEN:RCID" (the token may hold no ':').
CZuError ParseReservation(const std::string& text, Inputs& in) {
  // The outer colons cut the text: "7:abc:9" gives job 7, token "abc" and rcid 9. With a single
  // colon both searches find the same position, which is refused.
  const size_t first = text.find(':');
  const size_t last = text.rfind(':');
  if (first == std::string::npos || first == last)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--reservation takes JOB:TOKEN:RCID");
  CZuError err = lmsite::ParseNumber("--reservation job", text.substr(0, first), INT64_MAX,
                                     in.reservationJob);
  if (!err.IsError())
    err = lmsite::ParseNumber("--reservation rcid", text.substr(last + 1), INT64_MAX,
                              in.reservationRcid);
  if (err.IsError()) return err.Push(FX_HERE);
  in.reservationToken = text.substr(first + 1, last - first - 1);
  // Set last, so BuildRequest attaches a reservation only when both of its numbers were read.
  in.reservationSet = true;
  return CZuError::Success();
}


// Sends request on session and reads the integer field (index, hash) of
// the answer of class answerTag, waiting up to waitSecs.
CZuError Exchange(CTxNetwork& session, WQMessageBase& request, uint32_t answerTag, uint32_t index,
                  uint32_t hash, int64_t& value, int waitSecs = kSendSecs) {
  bool timedOut = false;
  CZuError err = session.SendXMLMessage(&request, 0, kSendSecs, timedOut);
  // A timeout is reported through the flag and may come without an error, so it is turned into one
  // here; otherwise the code would go on to wait for an answer to a request that was not sent.
  if (!err.IsError() && timedOut) err = FXErrorUtil::ErrorErrNo(FX_HERE, 110, "Send timed out");
  WQMessageBase* answer = nullptr;
  if (!err.IsError()) err = session.ReceiveXMLMessage(nullptr, answer, nullptr, 0, waitSecs, timedOut);
  // Takes ownership at once, so the answer is freed on each of the error returns below.
  std::unique_ptr<WQMessageBase> owned(answer);
  if (!err.IsError() && (timedOut || answer == nullptr))
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 110, "No answer within %d s", waitSecs);
  // The index and hash given by the caller have a meaning only in the expected class, so the class
  // is checked before the field is read. On any error value keeps what it held.
  if (!err.IsError() && answer->getTagID() != answerTag)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unexpected answer %s", answer->getTagName().c_str());
  if (err.IsError()) return err.Push(FX_HERE);
  value = answer->getint64(index, answerTag, hash);
  (void)session.Disconnect();
  return CZuError::Success();
}

// Hands the job text to the host of the log manager of lmClient, starting
// it when absent; status receives what its SubmitJob said.
CZuError SubmitToHost(const std::string& lmClient, const std::string& text, int64_t& status) {
  std::string mangled;
  CZuError err = Mangled(lmClient, mangled);
  if (err.IsError()) return err.Push(FX_HERE);
  WQSession::LaunchOnDemandServiceReq launch;
  launch.setstring(1, 1, mangled, WQSession::LaunchOnDemandServiceReq::kTag, 0x681ef1);
  launch.setstring(2, 5, "LogManager", WQSession::LaunchOnDemandServiceReq::kTag, 0xaa704c);
  WQSession::LaunchOnDemandServiceDetails details;
  TXOnDemandSvcClient launcher;
  // SubmitTask fills details, and Attach uses them to connect session to the launched service. The
  // job text can be sent only after both have succeeded.
  err = launcher.SubmitTask(launch, details);
  CTxNetwork session;
  if (!err.IsError()) err = launcher.Attach(details, session);
  if (err.IsError()) return err.Push(FX_HERE);
  WQSession::OnDemandJobReq job;
  job.setstring(1, 1, text, WQSession::OnDemandJobReq::kTag, WQFieldNameHash("jobText"));
  job.setint64(2, 2, 1, WQSession::OnDemandJobReq::kTag, WQFieldNameHash("jobMode"));
  // The status comes back as a plain number and is not judged here: an answer of 2 is a success
  // for this function, and ArchiveJob treats it as a refusal.
  return Exchange(session, job, WQSession::OnDemandJobResp::kTag, 1, 0xcdcff2, status);
}

// Connects to the log manager directly instead of launching a host, and sends the request as a
// message rather than as job text. waitSecs limits only the wait for the Ack, whose integer field
// is returned in code.
CZuError SendSilent(const std::string& lmClient, JobManager::ArchiveIndexParam& request,
                    int waitSecs, int64_t& code) {
  CTxNetwork session;
  CZuError err = session.Connect(lmClient, "LogManager", kSendSecs);
  if (err.IsError()) return err.Push(FX_HERE);
  return Exchange(session, request, Common::Ack::kTag, 1, 0x9cb015, code, waitSecs);
}

// The newest journal entry of jobId; 0 when it has none.
CZuError LastEntry(SiteStore& store, uint64_t jobId, int64_t& seq) {
  std::vector<SiteJobEntry> entries;
  CZuError err = store.ListJobEntries(jobId, entries);
  if (err.IsError()) return err.Push(FX_HERE);
  // Taking the last element relies on the store listing the entries in ascending seq.
  seq = entries.empty() ? 0 : entries.back().seq;
  return CZuError::Success();
}

// Why the job manager does not run jobId again ("" when it does): the job
// has ended (site.db records it done on every machine it reserved), or its
// last run ended its registration and the token's life with it (error 2 for
// a job the job manager does not know).
CZuError WhyNotAgain(SiteStore& store, uint64_t jobId, std::string& why) {
  why.clear();
  bool found = false;
  SiteManagedJob job;
  CZuError err = store.GetManagedJob(jobId, found, job);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!found)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No job %llu", static_cast<unsigned long long>(jobId));
  bool known = false, running = false;
  err = store.GetJobState(jobId, known, running);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string id = std::to_string(jobId);
  // A job without a recorded state is not taken as ended. For such a job, and for one still
  // running, the finished flag of its registration decides.
  if (known && !running) why = "job " + id + " has ended";
  else if (job.finished) why = "the registration of job " + id + " has ended";
  return CZuError::Success();
}

// What the job's clients reported to the job manager after entry since: the
// last status ("none" when the job reported none) and the failure marks.
struct Outcome {
  std::string status = "none";
  std::string failure = "none";
  bool failed = false;
};

// Reduces the journal to one verdict. An entry kind other than "status" and "mark" is ignored, and
// a job without new entries keeps "none" for both texts and does not count as failed.
CZuError ReadOutcome(SiteStore& store, uint64_t jobId, int64_t since, Outcome& outcome) {
  std::vector<SiteJobEntry> entries;
  CZuError err = store.ListJobEntries(jobId, entries);
  if (err.IsError()) return err.Push(FX_HERE);
  std::string failures;
  for (const SiteJobEntry& entry : entries) {
    // Entries up to since were there before the request. Without this test, a job run again would
    // inherit the failure marks of its earlier run.
    if (entry.seq <= since) continue;
    if (entry.kind == "status") {
      // Overwritten each time, so the last status counts, whereas failure marks add up: one mark
      // is enough to fail the job even when a good status follows.
      outcome.status = entry.detail;
    } else if (entry.kind == "mark" && entry.detail.ends_with("-failure")) {
      failures += (failures.empty() ? "" : ",") + entry.detail;
    }
  }
  // In the status test that follows, the space at the end of "status=1 " matters: without it, a
  // detail beginning "status=12 " would pass as a completed phase.
  if (!failures.empty()) outcome.failure = failures;
  // "status=1" reports a completed phase; any other status is a failure.
  outcome.failed = !failures.empty() ||
                   (outcome.status != "none" && !outcome.status.starts_with("status=1 "));
  return CZuError::Success();
}

}  // namespace

// Fills request from the options, the store's records of the job and the clock. restarted tells
// the caller whether the run was set up as a restart. After an error the request may be half
// filled and must not be sent.
CZuError BuildRequest(SiteStore& store, const Inputs& in, JobManager::ArchiveIndexParam& request,
                      bool& restarted) {
  restarted = false;
  bool found = false;
  SiteManagedJob job;
  CZuError err = store.GetManagedJob(in.jobId, found, job);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!found) return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No job %llu", static_cast<unsigned long long>(in.jobId));
  // The override changes only the group named in the request; the index servers further down are
  // still looked up by the job's own backup set.
  const std::string dbGroup = in.dbGroup.empty() ? job.backupSet : in.dbGroup;
  // Read once, so that the restart time in the job record and the -r option of the command line
  // are the same.
  const long referenceTime = static_cast<long>(std::time(nullptr));

  request.setint64(1, 1, 2, kParam, 0xabf829);
  request.setint64(2, 2, static_cast<int64_t>(in.jobId), kParam, 0x9a9b8);
  request.setstring(8, 11, dbGroup, kParam, 0xe949e9);
  TxEntities::ClientEntity client;
  client.setstring(1, 1, job.client, TxEntities::ClientEntity::kTag, 0xb304f6);
  request.setObjectAccessor(client, 10, 16, kParam, 0xd2cae4);

  JobManager::JobRecord record;
  std::vector<std::string> movers;
  err = store.ListJobClients(in.jobId, movers);
  if (err.IsError()) return err.Push(FX_HERE);
  // This is a reference to the list inside record, so the push_back below fills the record in
  // place.
  std::vector<WQMessageBase>& dms = record.getlistobject(1, 1, kRecord, 0x5f117, true);
  for (const std::string& mover : movers) {
    std::string mangled, host, moverClient;
    int first = 0, second = 0;
    // The store knows a mover by its client name, while the request needs its host and two numbers
    // as well. Mangling the name and taking it apart again yields all of them; one mover that
    // cannot be resolved fails the whole request.
    err = Mangled(mover, mangled);
    if (!err.IsError()) err = DemangleHostName(mangled, host, moverClient, first, second);
    if (err.IsError()) return err.Push(FX_HERE);
    JobManager::ReservedDm dm;
    dm.setstring(1, 1, moverClient, kDm, 0xb304f6);
    dm.setstring(2, 5, host, kDm, 0x12d053);
    dm.setint64(3, 9, first, kDm, 0xbfe72);
    dm.setint64(4, 10, second, kDm, 0x28581d);
    dms.push_back(dm);
  }
  std::vector<SiteArchiveFile> afiles;
  err = store.ListJobArchiveFiles(static_cast<int64_t>(in.jobId), afiles);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<unsigned int> valid;
  bool logsOnMedia = false;
  for (const SiteArchiveFile& afile : afiles) {
    // An archive file that is not closed is neither listed as valid nor counted as logs on media.
    if (afile.state != "closed") continue;
    // The log file and the remote cache are both kept out of the valid list. Closed files 11 (any
    // other name), 12 (IdxLogs_V1) and 13 (RemoteFileCache) give the list {11} and set
    // logsOnMedia.
    if (afile.name == kLogAfileName) logsOnMedia = true;
    else if (afile.name != kRemoteCacheAfileName)
      valid.push_back(static_cast<unsigned int>(afile.afileId));
  }
  record.setlistuint(2, 2, &valid, kRecord, 0x215dd2);
  if (in.copyPrevCycle) record.setint64(4, 4, 1, kRecord, 0x9287d2);
  // An explicit --restart without logs on media is an error, whereas --again in the same state
  // falls back to a whole run.
  if (in.restart && !logsOnMedia)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Job %llu has no closed %s on media",
                                   static_cast<unsigned long long>(in.jobId), kLogAfileName);
  // A job run again restarts only when its earlier run got its logs to
  // media; else the whole job runs again.
  restarted = in.restart || (in.again && logsOnMedia);
  // The time is set only for a restart and is left unset for a whole run.
  if (restarted) record.setint64(3, 3, referenceTime, kRecord, 0x6a14c5);
  request.setObjectAccessor(record, 11, 17, kParam, 0xb960ee);

  // With command job 7, token T, time 1000, application id 5 and level 1 this gives "-j 7 -jt T -r
  // 1000 -a 2:5 -t 1". The extra options follow as typed, without quoting. The -j number is
  // commandJob, which can differ from the job id set in field 2.
  std::string commandLine = "-j " + std::to_string(in.commandJob) + " -jt " + in.token + " -r " +
                            std::to_string(referenceTime) + " -a 2:" + std::to_string(in.appId) +
                            " -t " + std::to_string(in.level);
  if (!in.extraOptions.empty()) commandLine += " " + in.extraOptions;
  request.setstring(13, 19, commandLine, kParam, 0x2dd0e0);
  request.setstring(7, 7, in.token, kParam, 0x1efc3c);
  if (in.reservationSet) {
    Indexing::StreamReservation reservation;
    constexpr uint32_t kReservation = Indexing::StreamReservation::kTag;
    reservation.setint64(1, 1, static_cast<int64_t>(in.reservationJob), kReservation, 0x9a9b8);
    reservation.setstring(4, 4, in.reservationToken, kReservation, 0x1efc3c);
    reservation.setint64(5, 8, static_cast<int64_t>(in.reservationRcid), kReservation, 0x354f0c);
    request.setObjectAccessor(reservation, 41, 65, kParam, 0xc4684e);
  }
  request.setint64(16, 28, in.appType, kParam, 0xad84fb);
  request.setint64(21, 33, in.idxAppType, kParam, 0x4de77e);
  request.setint64(29, 44, static_cast<int64_t>(in.kind), kParam, 0x770d67);
  // This and the other on/off fields are set only when the option is on; when it is off, the field
  // stays unset rather than being 0.
  if (in.silent) request.setint64(20, 32, 1, kParam, 0x5ce1a0);
  if (!in.dbName.empty()) request.setstring(14, 23, in.dbName, kParam, 0xa7102a);
  if (in.remoteCache) request.setint64(28, 43, 1, kParam, 0x2bf017);
  if (in.blockLevel) {
    JobManager::BackupOptions options;
    options.setint64(2, 2, 1, JobManager::BackupOptions::kTag, 0x7b3c1);
    request.setObjectAccessor(options, 17, 29, kParam, 0xd96c77);
  }
  // Field 30 carries a different text by kind: the restart string for kind 1, and for kind 0 the
  // completion text that tells the job which semaphore to release.
  if (in.kind == 1) {
    request.setstring(30, 45, in.restartString, kParam, 0x33e300);
    request.setint64(39, 63, static_cast<int64_t>(in.osId), kParam, 0xe67f3e);
    request.setint64(38, 62, static_cast<int64_t>(in.instanceId), kParam, 0xc3cc90);
    request.setint64(15, 27, static_cast<int64_t>(in.sourceClientId), kParam, 0xe7344a);
  } else {
    request.setstring(30, 45, in.completionText, kParam, 0x33e300);
  }

  // The index servers of the job's databases: of the named database, else of
  // every database of the backup set (its "*" rows first).
  std::vector<SiteIndexServer> rows;
  err = in.dbName.empty() ? store.ListIndexServersOfBackupSet(job.backupSet, rows)
                          : store.FindIndexServers(job.backupSet, in.dbName, rows);
  if (err.IsError()) return err.Push(FX_HERE);
  // The stable form keeps the store's order within both groups. That order decides the order of
  // the servers in the request.
  std::stable_partition(rows.begin(), rows.end(),
                        [](const SiteIndexServer& row) { return row.dbName == "*"; });
  // The map sorts by name, so order keeps the sequence in which servers were first seen. Rows
  // B/"*"/1, A/"*"/2 and A/"db"/1 give the servers B with {1} and then A with {2, 1}.
  std::map<std::string, std::vector<int>> engines;  // mangled name -> engine types
  std::vector<std::string> order;
  for (const SiteIndexServer& row : rows) {
    std::string mangled;
    err = Mangled(row.serverClient, mangled);
    if (err.IsError()) return err.Push(FX_HERE);
    if (engines.count(mangled) == 0) order.push_back(mangled);
    std::vector<int>& types = engines[mangled];
    // A server can have rows for several databases with the same engine type, and the type must be
    // listed once.
    if (std::find(types.begin(), types.end(), row.engineType) == types.end())
      types.push_back(row.engineType);
  }
  // Also a reference into the request, so servers are added in place. With no rows the list stays
  // empty, and that is not an error.
  std::vector<WQMessageBase>& servers = request.getlistobject(19, 31, kParam, 0xf5aead, true);
  for (const std::string& name : order) {
    JobManager::IdxSrvrInfo server;
    server.setstring(1, 1, name, kServer, 0x1193f8);
    server.setlistint(2, 5, &engines[name], kServer, 0x853c3c);
    servers.push_back(server);
  }
  return CZuError::Success();
}

// Carries the command from its words to its verdict. The steps up to the send are chained on err,
// so the first failure skips the rest; the result is a success only when the job completed, when
// --again found it already ended, or when there is no semaphore here to wait for.
CZuError ArchiveJob(const lmsite::Words& words) {
  CommandArgs args;
  // The flag beside each name tells whether the option takes a value; those marked false are read
  // with Flag further down.
  CZuError err = lmsite::ParseCommandArgs(
      words,
      {{"--id", true}, {"--token", true}, {"--lm", true}, {"--app-type", true},
       {"--idx-app-type", true}, {"--app-id", true}, {"--level", true}, {"--options", true},
       {"--restart", false}, {"--again", false}, {"--silent", false}, {"--semaphore-token", true},
       {"--db-group", true}, {"--db", true}, {"--block-level", false}, {"--rfc", false},
       {"--copy-prev-cycle", false},
       {"--wait", true}, {"--command-job", true}, {"--reservation", true}, {"--kind", true},
       {"--restart-string", true}, {"--os-id", true}, {"--instance-id", true},
       {"--source-client-id", true}},
      args);
  if (!err.IsError()) err = lmsite::RequireValues(args, {"--id", "--token", "--lm"});
  if (!err.IsError() && args.positional.size() != 1)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: archive DIR --id N --token T --lm CLIENT ...");
  Inputs in;
  // ParseNumber writes an unsigned number, so the two signed type fields are read through this
  // variable; their limit of INT32_MAX keeps the cast exact.
  uint64_t number = 0;
  if (!err.IsError()) err = lmsite::ParseNumber("--id", args.Value("--id"), INT64_MAX, in.jobId);
  if (!err.IsError() && args.Has("--app-type")) {
    err = lmsite::ParseNumber("--app-type", args.Value("--app-type"), INT32_MAX, number);
    in.appType = static_cast<int64_t>(number);
  }
  if (!err.IsError() && args.Has("--idx-app-type")) {
    err = lmsite::ParseNumber("--idx-app-type", args.Value("--idx-app-type"), INT32_MAX, number);
    in.idxAppType = static_cast<int64_t>(number);
  }
  if (!err.IsError() && args.Has("--app-id"))
    err = lmsite::ParseNumber("--app-id", args.Value("--app-id"), UINT32_MAX, in.appId);
  if (!err.IsError() && args.Has("--level"))
    err = lmsite::ParseNumber("--level", args.Value("--level"), UINT32_MAX, in.level);
  // The default is set before --command-job is looked at, so the option overrides it and the job's
  // own id is used otherwise.
  in.commandJob = in.jobId;
  if (!err.IsError() && args.Has("--command-job"))
    err = lmsite::ParseNumber("--command-job", args.Value("--command-job"), INT32_MAX,
                              in.commandJob);
  if (!err.IsError() && args.Has("--reservation"))
    err = ParseReservation(args.Value("--reservation"), in);
  // The upper limit of 1 admits only the kinds 0 and 1, the two that BuildRequest tells apart.
  if (!err.IsError() && args.Has("--kind")) err = lmsite::ParseNumber("--kind", args.Value("--kind"), 1, in.kind);
  if (!err.IsError() && args.Has("--os-id"))
    err = lmsite::ParseNumber("--os-id", args.Value("--os-id"), INT32_MAX, in.osId);
  if (!err.IsError() && args.Has("--instance-id"))
    err = lmsite::ParseNumber("--instance-id", args.Value("--instance-id"), INT64_MAX, in.instanceId);
  if (!err.IsError() && args.Has("--source-client-id"))
    err = lmsite::ParseNumber("--source-client-id", args.Value("--source-client-id"), INT32_MAX,
                              in.sourceClientId);
  in.restartString = args.Value("--restart-string");
  uint64_t waitSecs = 600;
  // The limit of 86400 seconds also keeps later conversions in range: in milliseconds it is
  // 86,400,000, which fits 32 bits.
  if (!err.IsError() && args.Has("--wait"))
    err = lmsite::ParseNumber("--wait", args.Value("--wait"), 86400, waitSecs);
  if (err.IsError()) return err.Push(FX_HERE);
  in.token = args.Value("--token");
  in.lmClient = args.Value("--lm");
  in.extraOptions = args.Value("--options");
  in.restart = args.Flag("--restart");
  in.again = args.Flag("--again");
  // They differ when no logs are on media, where one fails and the other runs the job whole, so
  // giving both would be ambiguous.
  if (in.restart && in.again)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--restart and --again exclude each other");
  in.silent = args.Flag("--silent");
  in.dbGroup = args.Value("--db-group");
  in.dbName = args.Value("--db");
  in.blockLevel = args.Flag("--block-level");
  in.remoteCache = args.Flag("--rfc");
  in.copyPrevCycle = args.Flag("--copy-prev-cycle");
  const std::string dir = args.positional[0];
  PlatformSite::Set(dir, in.lmClient);
  ApplyPlatformSettings("lm-sim-jobmgr");

  // The completion semaphore is the job manager's: made before the request
  // leaves and removed once waited for. A database-log backup has none: its
  // end is read with show.
  const bool ownSemaphore = !args.Has("--semaphore-token") && in.kind != 1;
  // The process id keeps two commands for the same job from sharing a semaphore: job 7 in process
  // 4321 gets "AIcompletedEvent_7_4321".
  const std::string semaphoreName =
      "AIcompletedEvent_" + std::to_string(in.jobId) + "_" + std::to_string(getpid());
  // This text is how the job learns the name of the semaphore. A token given by the caller is
  // passed on unchanged, and this process neither creates nor waits for a semaphore of that name.
  in.completionText = ownSemaphore ? "-wait " + semaphoreName + " -archive"
                                   : args.Value("--semaphore-token");
  std::unique_ptr<TxNamedSemaphore> semaphore;
  try {
    if (ownSemaphore) semaphore = std::make_unique<TxNamedSemaphore>(semaphoreName, 0, nullptr, false);
  } catch (const TxException& e) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "Cannot make the semaphore [%s]: %s",
                                   semaphoreName.c_str(), e.what());
  }
  // A named semaphore outlives the object that opened it, so each return from here on must call
  // this first. It does nothing when the semaphore is not ours.
  auto removeSemaphore = [&] {
    if (semaphore) TxNamedSemaphore::Remove(semaphoreName);
  };

  std::unique_ptr<SiteStore> store;
  err = SiteStore::Open(SiteStore::PathForSite(dir), store);
  // The job manager runs again only a job that has not ended.
  std::string whyNot;
  if (!err.IsError() && in.again) err = WhyNotAgain(*store, in.jobId, whyNot);
  // A job that may not run again is not an error: the command says why and succeeds, with nothing
  // sent.
  if (!err.IsError() && !whyNot.empty()) {
    removeSemaphore();
    std::printf("archive not run: %s\n", whyNot.c_str());
    return CZuError::Success();
  }
  JobManager::ArchiveIndexParam request;
  bool restarted = false;
  if (!err.IsError()) err = BuildRequest(*store, in, request, restarted);
  if (!err.IsError() && in.again)
    std::printf("archive runs again %s\n", restarted ? "as a restart" : "whole");
  int64_t since = 0;
  // Noted as the last step before the request leaves. If it were read after sending, entries that
  // the new run had already written would be skipped by ReadOutcome.
  if (!err.IsError()) err = LastEntry(*store, in.jobId, since);
  int64_t answer = 0;
  if (!err.IsError() && in.silent) {
    // Here answer receives the code of the Ack, not a submit status as in the other branch.
    err = SendSilent(in.lmClient, request, static_cast<int>(waitSecs), answer);
    if (!err.IsError()) std::printf("archive ack %lld\n", static_cast<long long>(answer));
  } else if (!err.IsError()) {
    std::string text;
    if (request.serialize(text, false) != 0)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot serialise the request");
    if (!err.IsError()) err = SubmitToHost(in.lmClient, text, answer);
    if (!err.IsError()) std::printf("archive submit status %lld\n", static_cast<long long>(answer));
  }
  // Flushed because the wait below can last as long as --wait allows, and a reader on a pipe
  // should see the submit line before it.
  std::fflush(stdout);
  if (err.IsError()) {
    removeSemaphore();
    return err.Push(FX_HERE);
  }
  // A refused job never runs: nothing will release the semaphore.
  const bool refused = !in.silent && answer == 2;
  // The test for 2 leaves out silent requests, whose answer is an Ack code and says nothing about
  // a refusal by the host.
  if (refused) {
    removeSemaphore();
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "The host refused archive job %llu",
                                   static_cast<unsigned long long>(in.jobId));
  }
  bool released = false;
  if (semaphore) {
    bool again = false;
    try {
      // wait takes milliseconds, while --wait is given in seconds.
      released = semaphore->wait(static_cast<unsigned long>(waitSecs) * 1000);
      // The job releases its semaphore once: a second count is a fault.
      again = released && semaphore->wait(0);
    } catch (const TxException&) {
      // A wait that throws is treated like one that ran out: the journal is still read and
      // printed, and the command then fails as not completed.
      released = false;
    }
    std::printf(released ? "archive completed\n" : "archive not completed\n");
    if (again) std::printf("archive completion released more than once\n");
  }
  // The wait is over, so the name is removed before the journal is read, and the returns below
  // need no cleanup of their own.
  removeSemaphore();
  // Without a semaphore of our own nothing says when the job has ended, so
  // its record would be read at a moment of chance: whoever waits for the
  // job reads its end with show.
  if (!in.silent && !ownSemaphore) return CZuError::Success();
  // The job manager's record says how the job ended, not the semaphore.
  Outcome outcome;
  err = ReadOutcome(*store, in.jobId, since, outcome);
  if (err.IsError()) return err.Push(FX_HERE);
  std::printf("archive outcome status=[%s] failure=[%s]\n", outcome.status.c_str(),
              outcome.failure.c_str());
  std::fflush(stdout);
  // Tested before released, so a job that released its semaphore but reported a failure is still a
  // failure, and one that did neither is reported below as not completed.
  if (outcome.failed)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "Archive job %llu failed",
                                   static_cast<unsigned long long>(in.jobId));
  // A job that did not release its semaphore in time, or ended without
  // reporting its completion (a silent job reports none), did not complete.
  if (!released || (!in.silent && outcome.status == "none"))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "Archive job %llu did not complete",
                                   static_cast<unsigned long long>(in.jobId));
  // Its archive phase completed: the backup job has ended on every machine.
  size_t changed = 0;
  // Reached only with the semaphore released and no failure reported. From now on WhyNotAgain
  // finds the job known and not running, so a later --again is turned down.
  err = store->SetJobState(in.jobId, false, changed);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace lmjobmgr
