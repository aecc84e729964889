/*
 * Writes a small index of a job's virtual machines: a root folder and below it folders for
 * machines from the job manager's list. GenerateHyperVisorView drives it: it starts the logging
 * client, fetches the list, creates the archive file, then sends an open record, the root, the
 * machines and a close record. The archive file comes after the first two steps so that a failure
 * in them leaves none behind. NewFolder prepares a folder's data and FillItemCommand turns it into
 * an index command carrying the archive file's id and copy id.
 */
#include "archive/hypervisor_view.h"

#include <chrono>
#include <memory>

#include "appmgr/platform_info.h"
#include "archive/archive_request.h"
#include "backup/archive.h"
#include "backup/backup_base.h"
#include "common/logging.h"
#include "common/set_bit.h"
#include "indexclient/idx_logging_client.h"
#include "indexutils/idx_backup_type.h"
#include "jobclient/job_client.h"
#include "jobclient/object_guid.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"

namespace I2 {

namespace {

constexpr char kViewArchiveFileName[] = "HyperVisorIndex";
// Two application types for two receivers: 200107 goes to the logging client, 106 into the archive
// file's creation words.
constexpr uint64_t kViewIdxAppType = 200107;
constexpr uint64_t kViewAppType = 106;
constexpr uint32_t kVmListAnswerTag = JobManager::VMInfoResp::kTag;
constexpr uint32_t kVmEntryTag = JobManager::VMUpdateInfo::kTag;
constexpr uint32_t kCommandTag = Indexing::IdxCommand::kTag;
constexpr uint32_t kAfileInfoTag = Indexing::IdxAfileInfo::kTag;
constexpr uint32_t kRecordTag = Indexing::IdxCommandRecord::kTag;
// Values for field 1 of a command. The open and close values also decide which fields
// AfileInfoCommand fills.
constexpr int64_t kOpenAfileInfo = 3;
constexpr int64_t kCloseAfileInfo = 4;
constexpr int64_t kItemCommand = 0;
// Bit positions for Utils::SetBit, not masks; 0 as a mask would set nothing. The root has bit 0
// alone, a machine's folder has both.
constexpr unsigned int kFolderBit = 0;
constexpr unsigned int kVmFolderBit = 4;
constexpr char kRootPath[] = "\\";
constexpr char kSeparator = '\\';
constexpr char kListFailed[] = "Request to fetch the lsit of VMs from JM failed";

// Wall-clock time cut to whole seconds. The stream id and the folders take separate readings, so
// their times may differ within one view.
int64_t CalendarSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             runtime::GetClock().WallNow().time_since_epoch())
      .count();
}

// What the archive-file creation gave.
struct ViewArchiveFile {
  int afileId = 0;
  int second = 0;
  int third = 0;
};

// Makes the opening and the closing record from the same values, so the pair names the same
// archive file and job. The copy id goes in the opening one only, fields 8 and 5 in the closing
// one only.
Indexing::IdxCommand AfileInfoCommand(int64_t type, const ViewArchiveFile& afile,
                                      int64_t jobAttribute, int64_t jobId) {
  Indexing::IdxAfileInfo info;
  // The id is kept in an int; going through uint32_t keeps large ids positive: 3000000000 is held
  // as -1294967296 and comes out as 3000000000 again.
  info.setint64(3, 3, static_cast<uint32_t>(afile.afileId), kAfileInfoTag, 0x8e6b06);
  info.setint64(2, 2, jobAttribute, kAfileInfoTag, 0xae6b77);
  info.setint64(1, 1, afile.second, kAfileInfoTag, 0x154ba7);
  if (type == kOpenAfileInfo) info.setint64(4, 4, afile.third, kAfileInfoTag, 0x88ae4c);
  info.setint64(6, 6, jobId, kAfileInfoTag, 0x9a9b8);
  if (type == kCloseAfileInfo) {
    info.setint64(8, 8, 0, kAfileInfoTag, 0xcfee87);
    info.setint64(5, 5, -1, kAfileInfoTag, 0x376493);
  }
  Indexing::IdxCommand command;
  command.setint64(1, 1, type, kCommandTag, 0xb25794);
  command.setObjectAccessor(info, 4, 4, kCommandTag, 0x11bfab);
  return command;
}

// A folder of the view: its path, GUIDs and flags, and for a virtual
// machine's folder its size and description.
struct ViewFolder {
  std::string path;
  std::string objectGuid;
  std::string versionGuid;
  uint32_t flags = 0;
  // FillItemCommand reads the fields below only when this is set, so filling them for the root has
  // no effect.
  bool isVm = false;
  int64_t size = 0;
  std::string dbGroup;
  std::string vmGuid;
  std::string description;
  std::string parentGuid;
};

// The object GUID is asked for by path, the version GUID by path, backup set and time. The caller
// passes one time for the whole view, so its folders agree on it.
ViewFolder NewFolder(const std::string& path, const std::string& backupSet, int64_t now) {
  ViewFolder folder;
  folder.path = path;
  (void)GetObjectGuid(path, 1, kSeparator, folder.objectGuid);
  (void)GetVersionGuid(path, backupSet, now, now, 0, 0, 1, kSeparator, folder.versionGuid, 0);
  Utils::SetBit(folder.flags, kFolderBit);
  return folder;
}

// The child of parent in field (ordinal, index, hash), made in place.
template <typename Child>
WQMessageBase& Made(WQMessageBase& parent, uint32_t ordinal, uint32_t index, uint32_t hash) {
  // The tag passed is the parent's; Child supplies only the module and number of the part to make.
  // The reference belongs to the parent and must not outlive it.
  return *parent.getObjectAccessor(true, true, ordinal, index, parent.getTagID(), hash,
                                   Child::kModule, Child::kNumber);
}

// The item command of folder; its parts are made in place (no copies: a
// view may hold tens of thousands of folders).
void FillItemCommand(const ViewFolder& folder, const ViewArchiveFile& afile,
                     Indexing::IdxCommand& command) {
  // Expects a new command: machine parts are added but not removed, so reusing a machine's command
  // for the root would leave its description in place.
  command.setint64(1, 1, kItemCommand, kCommandTag, 0xb25794);
  WQMessageBase& item = Made<Indexing::IdxCommandItem>(command, 2, 2, 0x317b13);
  WQMessageBase& record = Made<Indexing::IdxCommandRecord>(item, 1, 1, 0x85cd80);
  if (folder.isVm) record.setint64(1, 1, folder.size, kRecordTag, 0x35e001);
  record.setint64(7, 7, afile.third, kRecordTag, 0x538baf);
  record.setint64(8, 8, 1, kRecordTag, 0x376493);
  record.setint64(9, 9, folder.flags, kRecordTag, 0xcfee87);
  record.setint64(10, 10, static_cast<uint32_t>(afile.afileId), kRecordTag, 0x8e6b06);
  record.setstring(12, 12, folder.path, kRecordTag, 0x346425);
  record.setstring(14, 20, folder.objectGuid, kRecordTag, 0x90f668);
  record.setstring(17, 32, folder.versionGuid, kRecordTag, 0xcfb81);
  if (!folder.isVm) return;
  WQMessageBase& description = Made<IdxMetadata::ItemDescription>(item, 3, 3, 0x1eef4f);
  WQMessageBase& vm = Made<IdxMetadata::VmDescription>(description, 46, 46, 0xe86312);
  vm.setstring(1, 1, folder.dbGroup, IdxMetadata::VmDescription::kTag, 0xb0b209);
  vm.setstring(2, 2, folder.vmGuid, IdxMetadata::VmDescription::kTag, 0x7de5e0);
  WQMessageBase& version = Made<IdxMetadata::VersionDescription>(description, 11, 11, 0x543d21);
  version.setstring(1, 1, folder.versionGuid, IdxMetadata::VersionDescription::kTag, 0x309689);
  WQMessageBase& properties = Made<IdxMetadata::ItemProperties>(description, 1, 1, 0xb4e5d0);
  properties.setstring(14, 14, folder.parentGuid, IdxMetadata::ItemProperties::kTag, 0xc21292);
  properties.setstring(8, 8, folder.description, IdxMetadata::ItemProperties::kTag, 0x2bd66d);
}

// The database record every item of the view goes with.
IdxMetadata::IdxDbInfo DefaultDb() {
  IdxMetadata::IdxDbInfo db;
  db.setstring(2, 5, "default", IdxMetadata::IdxDbInfo::kTag, 0xb81ac0);
  db.setstring(3, 9, "default", IdxMetadata::IdxDbInfo::kTag, 0xa582d8);
  return db;
}

}  // namespace

HyperVisorViewGenerator::HyperVisorViewGenerator(JobManager::ArchiveIndexParam& request,
                                                 const plfsBackupArgs* backupArgs,
                                                 TXJobClient* jobClient)
    : request_(request), backupArgs_(backupArgs), jobClient_(jobClient) {}

HyperVisorViewGenerator::~HyperVisorViewGenerator() = default;

// At second 1000, client cs1 and job 42 give 1000_cs1_42. Only the time sets two runs of one job
// apart, so two calls within the same second give the same id.
std::string HyperVisorViewGenerator::GenerateStreamId() {
  return std::to_string(CalendarSeconds()) + "_" + ArchiveRequest::ClientName(request_) + "_" +
         std::to_string(ArchiveRequest::JobId(request_));
}

// Presence is tested first, so an unset field means no snapshot. The answer picks the creation
// call and feeds the backup type conversion.
bool HyperVisorViewGenerator::IsSnapBackup() {
  return ArchiveRequest::HasSnap(request_) && ArchiveRequest::Snap(request_) != 0;
}

CZuError HyperVisorViewGenerator::CreateArchiveFileForBackup(int& afileId, int& secondValue,
                                                             int& thirdValue) {
  const int64_t jobId = ArchiveRequest::JobId(request_);
  TXArchive archive(nullptr, false, EvDebug().getClientName().c_str());
  archive.SetJobID(jobId);
  CreateArgs_t args;
  args.name = kViewArchiveFileName;
  // The position carries the meaning: 1 is the backup type, 6 the application id, 7 the source
  // client and 8 the application type. Without backup arguments the first two are 0.
  const uint64_t words[11] = {0,
                              backupArgs_ != nullptr ? backupArgs_->backupType : 0u,
                              1,
                              0,
                              0,
                              0,
                              static_cast<uint64_t>(backupArgs_ != nullptr ? backupArgs_->appId : 0),
                              static_cast<uint64_t>(ArchiveRequest::SourceClientId(request_)),
                              kViewAppType,
                              0,
                              0};
  for (int i = 0; i < 11; ++i) args.words[i] = words[i];
  CreateRet_t created;
  const int result = IsSnapBackup() ? archive.CreateArchiveForSnapBackup(&args, &created)
                                    : archive.CreateArchiveForBackup(&args, &created);
  if (result != 0) {
    Utils::DbgLogger logger;
    LM_LOG_JOB(logger, -1, jobId, "Unable to create archive file for generating hypervisor view");
    return FXErrorUtil::ErrorInt(FX_HERE, -1,
                                 "Unable to create archive file for generating hypervisor view");
  }
  afileId = static_cast<int>(created.afileId);
  secondValue = static_cast<int>(created.groupNumber);
  thirdValue = static_cast<int>(created.copyId);
  return CZuError::Success();
}

// On an unexpected tag the message is left in answer along with the error, so the caller has to
// delete it on failure too.
CZuError HyperVisorViewGenerator::FetchVirtualMachines(WQMessageBase*& answer) {
  const int64_t jobId = ArchiveRequest::JobId(request_);
  Utils::DbgLogger logger;
  JobManager::VMInfoReq ask;
  ask.setint64(1, 1, jobId, JobManager::VMInfoReq::kTag, 0x9a998);
  ask.setint64(2, 2, static_cast<int32_t>(ArchiveRequest::HubgroupId(request_)),
               JobManager::VMInfoReq::kTag, 0x10e429);
  answer = nullptr;
  // Here 0 means failure, unlike the archive creation above. The client is tested first so that a
  // null one is not called.
  if (jobClient_ == nullptr || jobClient_->processXmlReq(ask, &answer) == 0 || answer == nullptr) {
    LM_LOG_JOB(logger, -1, jobId, "Request to fetch the list of VMs from JM failed");
    return FXErrorUtil::ErrorInt(FX_HERE, -1, kListFailed);
  }
  if (answer->getTagID() != kVmListAnswerTag) {
    LM_LOG_JOB(logger, -1, jobId, "Incorrect response %s %lu received, expected %d",
               answer->getTagName().c_str(), static_cast<unsigned long>(answer->getTagID()),
               static_cast<int>(kVmListAnswerTag));
    return FXErrorUtil::ErrorInt(FX_HERE, -1, kListFailed);
  }
  return CZuError::Success();
}

// The open record goes out before any item, and the root before the machines, which take their
// parent GUID from it. An early return after the archive file's creation sends no close record.
CZuError HyperVisorViewGenerator::GenerateHyperVisorView(std::vector<unsigned int>& afileIds) {
  const int64_t jobId = ArchiveRequest::JobId(request_);
  Utils::DbgLogger logger;
  const std::string clientName = EvDebug().getClientName();
  std::string hostName;
  (void)TXPlatformInfo().getClientHostNameMangled(clientName, hostName);

  const std::string backupSet = ArchiveRequest::DatabaseGroup(request_);
  IdxLoggingClient writer;
  CZuError err = writer.InitializeParams(
      static_cast<uint64_t>(jobId), 0, GenerateStreamId(), ArchiveRequest::AltDbName(request_),
      static_cast<uint32_t>(ArchiveRequest::JobAttribute(request_)),
      ArchiveRequest::HubgroupId(request_), kViewIdxAppType,
      static_cast<int>(Utils::ConvertoIdxBkpType(
          backupArgs_ != nullptr ? backupArgs_->backupType : 0, IsSnapBackup(), 0)),
      hostName, clientName, backupSet, true, false, nullptr, false, false);
  if (err.IsError()) {
    LM_LOG_JOB(logger, -1, jobId, "Failed to initialize logging client");
    return FXErrorUtil::ErrorInt(FX_HERE, -1, "Failed to initialize logging client");
  }

  WQMessageBase* rawAnswer = nullptr;
  err = FetchVirtualMachines(rawAnswer);
  // Takes ownership before the error test, since FetchVirtualMachines may hand back a message
  // together with an error.
  const std::unique_ptr<WQMessageBase> answer(rawAnswer);
  if (err.IsError()) return err;

  ViewArchiveFile afile;
  err = CreateArchiveFileForBackup(afile.afileId, afile.second, afile.third);
  if (err.IsError()) return err.Push(FX_HERE);

  const int64_t jobAttribute = ArchiveRequest::JobAttribute(request_);
  Indexing::IdxCommand open = AfileInfoCommand(kOpenAfileInfo, afile, jobAttribute, jobId);
  err = writer.GotAfileInfo(open);
  if (err.IsError()) return err.Push(FX_HERE);

  const int64_t now = CalendarSeconds();
  const ViewFolder root = NewFolder(kRootPath, backupSet, now);
  Indexing::IdxCommand rootCommand;
  FillItemCommand(root, afile, rootCommand);
  IdxMetadata::IdxDbInfo rootDb = DefaultDb();
  err = writer.GotItem(rootCommand, rootDb);
  if (err.IsError()) return err.Push(FX_HERE);

  std::vector<WQMessageBase>& entries =
      answer->getlistobject(3, 3, kVmListAnswerTag, 0x6494ec, true);
  for (const WQMessageBase& entry : entries) {
    // Non-zero marks a machine to leave out; it is dropped before any GUID is made for it.
    if (static_cast<uint32_t>(entry.getint64(6, kVmEntryTag, 0x32bc12)) != 0) continue;
    const std::string guid = entry.getstring(15, 33, kVmEntryTag, 0x218e89);
    // Machines sit directly under the root and are named by GUID: ab-12 gives the path \ab-12.
    ViewFolder folder = NewFolder(std::string(kRootPath) + guid, backupSet, now);
    Utils::SetBit(folder.flags, kVmFolderBit);
    folder.isVm = true;
    // The size counts only if field 63 is non-zero: 500 in field 50 with 0 in field 63 gives a
    // folder of size 0.
    folder.size = entry.getint64(63, kVmEntryTag, 0x6a254d) != 0
                      ? entry.getint64(50, kVmEntryTag, 0x80f5d9)
                      : 0;
    folder.dbGroup = entry.getstring(44, 98, kVmEntryTag, 0xe949e9);
    folder.vmGuid = guid;
    folder.description = entry.getstring(2, 2, kVmEntryTag, 0x80c9e2);
    folder.parentGuid = root.objectGuid;
    Indexing::IdxCommand command;
    FillItemCommand(folder, afile, command);
    (void)writer.GotItem(command, rootDb);
  }

  // With an empty machine list the view is still closed here, holding just the root.
  Indexing::IdxCommand close = AfileInfoCommand(kCloseAfileInfo, afile, jobAttribute, jobId);
  err = writer.GotAfileInfo(close);
  if (err.IsError()) return err.Push(FX_HERE);
  // Appended last, so a failed return anywhere above leaves the caller's list as it was.
  afileIds.push_back(static_cast<unsigned int>(afile.afileId));
  return CZuError::Success();
}

}  // namespace I2
