// The remote file caches of a batch's virtual machines, backed up before
// the batch archives them: the central server names the storage server
// that recorded each child job's cache; each such server gets one batch
// order on a session of its own and answers each machine, then
// acknowledges the order. Only machines answered with 0 count as backed
// up; a storage server that fails is logged and the next one is asked.
#include <cerrno>
#include <memory>
#include <set>

#include "appmgr/execute_sp.h"
#include "appmgr/rfc_recorded_dm.h"
#include "archive/archive_request.h"
#include "archive/index_server_session.h"
#include "common/logging.h"
#include "common/secret_mask.h"
#include "indexclient/remote_file_cache_client.h"
#include "indexclient/rfc_messages.h"
#include "messages/message_classes.h"
#include "network/host_names.h"
#include "network/ondemand_client.h"
#include "network/tx_network.h"
#include "service/log_manager_svc_interface.h"
#include "service/message_fields.h"

namespace I2 {

namespace {

constexpr int kRfcSendSecs = 120;
constexpr int kAnswerSecs = 3600;
// Goes into the batch-wide part and into each machine's entry of an order alike.
constexpr int64_t kBatchBackupKind = 36;
constexpr uint32_t kAckCodeHash = 0x9cb015;
constexpr uint32_t kAckTextHash = 0x9044d4;

}  // namespace

// Asks which servers recorded the caches, then sends each server its order in turn. The result is
// an error only when the lookup fails or the quit flag is up right after it; a server's own
// failure is logged and costs just the machines it did not answer with 0. Success therefore does
// not mean that each cache was backed up: the caller must go by backedUp, as the batch archive
// does when it skips machines whose group is not in it.
CZuError LogManagerSvcInterface::BatchBackupRFCForAllVMs(JobManager::ArchiveIndexParamList* list,
                                                         std::vector<std::string>& backedUp) {
  Utils::DbgLogger log;
  backedUp.clear();
  const int64_t batchJobId = fields::BatchJobId(*list);
  std::vector<uint64_t> jobIds;
  for (const JobManager::ArchiveIndexParam& vm : fields::BatchEntries(*list))
    jobIds.push_back(static_cast<uint64_t>(ArchiveRequest::JobId(vm)));

  std::vector<App::RFCDMConnectionInfo> servers;
  CZuError err = GetRFCRecordedDMsForVMS(jobIds, servers);
  if (err.IsError()) return err.Push(FX_HERE);
  // Tested after the stored procedure and before the first server is contacted, so a stop arriving
  // during the lookup orders no backup.
  if (isQuitFLagSet()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Quit flag received");

  for (App::RFCDMConnectionInfo& entry : servers) {
    const RfcRecordedDm::Server server = RfcRecordedDm::ReadEntry(entry);
    const std::string hostName =
        MangleHostName(server.hostName, server.clientName, static_cast<int>(server.first),
                       static_cast<int>(server.second));
    // An empty set means no filter to FormRFCBatchBackupReq. A lone server thus gets the whole
    // list, while with two servers listing jobs {11, 12} and {13} the first order carries 11 and
    // 12 and the second only 13.
    std::set<uint64_t> only;
    if (servers.size() != 1) only.insert(server.jobIds.begin(), server.jobIds.end());
    Indexing::RFCBatchBackupReq order;
    FormRFCBatchBackupReq(list, order, only);
    std::vector<Indexing::RFCBatchBackupResp> answers;
    err = SendBatchBackupRFCPerDM(order, hostName, answers);
    if (err.IsError())
      LM_LOG_JOB(log, -1, batchJobId,
                 "RemoteFileCache batch backup send failed for [%zu] job(s) on DM [%s]. Error [%s]",
                 server.jobIds.size(), hostName.c_str(), err.AsString().c_str());
    else
      LM_LOG_JOB(log, 5, batchJobId, "RemoteFileCache batch backup succeeded for [%zu] job(s) on DM [%s]",
                 server.jobIds.size(), hostName.c_str());
    // Read even when the send returned an error, because answers received before the failure are
    // kept: if two of three machines answered 0 and the session then broke, those two still count.
    // What is stored is the database group, the key by which BackupAllIndexTransactionLogs looks a
    // machine up, so both sides must keep using the same field.
    for (const Indexing::RFCBatchBackupResp& answer : answers)
      if (RfcFields::BatchAnswerCode(answer) == 0)
        backedUp.push_back(RfcFields::BatchAnswerGroup(answer));
  }
  LM_LOG_JOB(log, 1, batchJobId, "[%zu/%zu] RemoteFileCache for vms were successfully backed up",
             backedUp.size(), jobIds.size());
  return CZuError::Success();
}

// Serializes the job ids, runs the stored procedure and parses its reply into one entry per
// server. A failure at any step is returned, and the caller then gives up before contacting a
// server.
CZuError LogManagerSvcInterface::GetRFCRecordedDMsForVMS(
    const std::vector<uint64_t>& jobIds, std::vector<App::RFCDMConnectionInfo>& servers) {
  Utils::DbgLogger log;
  servers.clear();
  App::GetRFCRecordedDMReq request;
  RfcRecordedDm::FillRequest(request, jobIds);
  std::string requestText;
  if (request.serialize(requestText, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to serialize xml message.");
  // Request and reply pass through MaskSecrets before they are logged; keep that for any further
  // logging of these texts.
  LM_LOG(log, 3, "Input of SP [%s]", Utils::MaskSecrets(requestText).c_str());
  std::string responseText;
  if (App_ExecuteSP().executeStoredProcedure(App::GetRFCRecordedDMReq::kTag, requestText,
                                             responseText, nullptr) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to execute stored procedure. outXml=[%s]",
                                   responseText.c_str());
  LM_LOG(log, 3, "Result of SP [%s]", Utils::MaskSecrets(responseText).c_str());
  App::GetRFCRecordedDMResp response;
  // An empty reply is refused before parsing, so it is reported as an invalid response and not
  // taken for a list without servers.
  if (responseText.empty() || response.unserialize(responseText) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid xml response message. outXml=[%s]",
                                   responseText.c_str());
  servers = RfcRecordedDm::ResponseEntries(response);
  size_t listed = 0;
  for (App::RFCDMConnectionInfo& entry : servers) listed += RfcRecordedDm::ReadEntry(entry).jobIds.size();
  // The totals are compared, not the ids. For five jobs, servers listing three and two pass; three
  // and one make four, and the whole batch fails here instead of going on without the fifth job's
  // cache.
  if (listed != jobIds.size())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Failed: RemoteFileCache DMs missing for some jobids. outXml=[%s]",
                                   responseText.c_str());
  return CZuError::Success();
}

// Builds one order: a batch-wide part taken from the list itself, then an entry for each machine
// in list order. With jobIds empty each machine is taken, otherwise only those whose job id is in
// the set.
void LogManagerSvcInterface::FormRFCBatchBackupReq(JobManager::ArchiveIndexParamList* list,
                                                   Indexing::RFCBatchBackupReq& order,
                                                   const std::set<uint64_t>& jobIds) {
  RfcFields::BatchPartFields batch;
  batch.installationId = fields::BatchInstallationId(*list);
  batch.jobId = fields::BatchJobId(*list);
  // Set on this part alone, as are the job token, backup type and application id; the machine
  // entries below leave those members at their defaults and carry the database, group and command
  // line instead.
  batch.batchWide = true;
  batch.kind = kBatchBackupKind;
  batch.jobToken = fields::BatchJobToken(*list);
  batch.backupType = fields::BatchBackupType(*list);
  batch.appId = fields::BatchAppId(*list);
  Indexing::RFCBackupReq wide;
  RfcFields::FillBatchPart(wide, batch);
  RfcFields::SetBatchWidePart(order, wide);
  for (const JobManager::ArchiveIndexParam& vm : fields::BatchEntries(*list)) {
    const int64_t jobId = ArchiveRequest::JobId(vm);
    // The empty test must come first: without it the unfiltered call for a single server would
    // skip each machine and send an order with no entries.
    if (!jobIds.empty() && jobIds.count(static_cast<uint64_t>(jobId)) == 0) continue;
    RfcFields::BatchPartFields fields;
    fields.installationId = ArchiveRequest::HubgroupId(vm);
    fields.jobId = jobId;
    fields.database = ArchiveRequest::AltDbName(vm);
    fields.databaseGroup = ArchiveRequest::DatabaseGroup(vm);
    fields.commandLine = ArchiveRequest::CommandLine(vm);
    fields.kind = kBatchBackupKind;
    Indexing::RFCBackupReq entry;
    RfcFields::FillBatchPart(entry, fields);
    RfcFields::AddBatchEntry(order, entry);
  }
}

// Launches the remote file cache service on the host, attaches a session to it, sends the order
// and collects replies until the acknowledgement. Answers are appended as they arrive and stay in
// the vector when an error is returned, which the caller relies on.
CZuError LogManagerSvcInterface::SendBatchBackupRFCPerDM(
    Indexing::RFCBatchBackupReq& order, const std::string& hostName,
    std::vector<Indexing::RFCBatchBackupResp>& answers) {
  Utils::DbgLogger log;
  WQSession::LaunchOnDemandServiceReq launch;
  launch.setstring(1, 1, hostName, WQSession::LaunchOnDemandServiceReq::kTag, 0x681ef1);
  launch.setstring(2, 5, TxRemoteFileCacheClient::kServiceName,
                   WQSession::LaunchOnDemandServiceReq::kTag, 0xaa704c);
  WQSession::LaunchOnDemandServiceDetails details;
  TXOnDemandSvcClient launcher;
  // SubmitTask fills details, which Attach needs to reach the launched service, so the two calls
  // cannot change places.
  CZuError err = launcher.SubmitTask(launch, details);
  if (err.IsError())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to submit task to TXD to lock the server [%s]:[%s]",
                                   hostName.c_str(), err.AsString(kErrorFormatShort).c_str());
  // Owned by this call, so the session object is destroyed on each return below, whether the order
  // succeeded or not.
  auto session = std::make_unique<CTxNetwork>();
  err = launcher.Attach(details, *session);
  if (err.IsError())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to attach to Remote Server [%s]:[%s]",
                                   hostName.c_str(), err.AsString(kErrorFormatShort).c_str());
  bool timedOut = false;
  err = session->SendXMLMessage(&order, 0, kRfcSendSecs, timedOut);
  // The timeout is reported apart from the error, so both are tested before the order counts as
  // sent.
  if (err.IsError() || timedOut)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Failed to send xml message for batch backup of archive files");
  LM_LOG(log, 5, "Sent backup request message [%s]", Utils::MaskSecrets(order.AsString()).c_str());

  const Utils::QuitFlagChecker_t quit(&m_quitFlag);
  int64_t code = 0;
  std::string text;
  // Leaves on a quit, a receive error or the acknowledgement. A message with any other tag is
  // dropped and the wait resumes. Each receive is given its own kAnswerSecs, so two answers
  // arriving 3000 seconds apart do not use up one shared limit.
  for (;;) {
    std::unique_ptr<WQMessageBase> message;
    bool waitTimedOut = false, quitSeen = false;
    err = ReceiveUnlessQuit(session.get(), message, kAnswerSecs, quit, waitTimedOut, quitSeen);
    // Tested before err, so a stop is reported as a quit whatever the receive itself returned.
    if (quitSeen) {
      (void)session->Disconnect();
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Quit flag received");
    }
    if (err.IsError())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to receive backup response from server [%s]",
                                     hostName.c_str());
    // The acknowledgement closes the order: answers sent after it would not be read.
    if (message->getTagID() == Common::Ack::kTag) {
      code = message->getint64(1, Common::Ack::kTag, kAckCodeHash);
      text = message->getstring(2, 2, Common::Ack::kTag, kAckTextHash);
      break;
    }
    // The tag test is what makes the static_cast valid. The answer is copied into the vector
    // because message is destroyed at the end of each pass.
    if (message->getTagID() == Indexing::RFCBatchBackupResp::kTag)
      answers.push_back(static_cast<Indexing::RFCBatchBackupResp&>(*message));
  }
  // A non-zero code fails the order as a whole, yet machines already answered with 0 remain in
  // answers and are still counted by the caller.
  if (code != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Remote File Cache Batch archiving failed [%s] for DM [%s]",
                                   text.c_str(), hostName.c_str());
  return CZuError::Success();
}

}  // namespace I2
