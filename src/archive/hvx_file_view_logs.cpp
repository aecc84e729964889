// The previous cycle's carry-forward of a virtual-machine file-view job: the
// index side is asked, through a browse in the "HVXFILEVIEW" view, to
// generate the job's index logs from the previous cycle's archive file; the
// job then fetches them from the storage server that answered.
#include <algorithm>
#include <memory>

#include "archive/archive_constants.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/log_backup.h"
#include "armgr/armgr_client_api.h"
#include "indexclient/browse_resolve.h"
#include "indexclient/idx_browse_client.h"
#include "indexutils/hubgroup_id_mapper.h"

namespace I2 {

namespace {

constexpr uint32_t kRequestTag = databrowse::BrowseRequest::kTag;
constexpr uint32_t kAdvancedTag = databrowse::BrowseAdvancedOptions::kTag;
constexpr uint32_t kGenerateTag = databrowse::BrowseAdvConfigGenerateIdxLogs::kTag;
constexpr uint32_t kResponseTag = databrowse::BrowseResponse::kTag;
constexpr uint32_t kCarryForwardInstallation = 2;
constexpr int64_t kCarryForwardOperation = 11;
constexpr int64_t kCarryForwardMode = 3;
constexpr int64_t kCarryForwardAppType = 106;
// Eight hours when counted in seconds, 8 * 3600; AttachGenerate puts it in the advanced options.
constexpr int64_t kCarryForwardWaitSecs = 28800;
constexpr int64_t kCarryForwardRetention = 24;
constexpr int kBrowseInitArgument = 2000;
// Response types GenerateLogsForHVX looks at: 4 can mean there was nothing to carry forward, 3
// ends the call with an error. Both count only when the answer also lists errors.
constexpr int64_t kNotFound = 4;
constexpr int64_t kEngineError = 3;
constexpr char kFileView[] = "HVXFILEVIEW";
// Compared whole with an error's text, so with any other wording a type 4 answer leaves the logs
// counted as generated.
constexpr char kNothingToPull[] = "Nothing to pull forward";

// The carry-forward browse without its advanced options.
databrowse::BrowseRequest CarryForwardBrowse(int32_t appId, int64_t startTime) {
  // Only the application id and the start time vary. The advanced options are left to
  // AttachGenerate because they need the archive group number, known only after the archive file
  // query.
  databrowse::BrowseRequest browse;
  browse.setint64(1, 1, kCarryForwardOperation, kRequestTag, 0xbc38bb);
  TxEntities::GenericEntity entity;
  entity.setint64(5, 11, appId, TxEntities::GenericEntity::kTag, 0xa4b486);
  entity.setint64(14, 38, kCarryForwardAppType, TxEntities::GenericEntity::kTag, 0xb7fa8b);
  browse.setObjectAccessor(entity, 3, 3, kRequestTag, 0x9de3e3);
  databrowse::BrowsePath path;
  path.setstring(1, 1, "\\", databrowse::BrowsePath::kTag, 0x346425);
  // The list setter takes plain WQMessageBase elements, so the path is copied into one here and
  // has to be complete by now.
  const std::vector<WQMessageBase> paths{path};
  browse.setlistobject(4, 4, &paths, kRequestTag, 0x5820ee);
  databrowse::BrowseTimeRange range;
  range.setint64(1, 1, static_cast<int32_t>(startTime), databrowse::BrowseTimeRange::kTag,
                 0x361fe8);
  range.setint64(2, 2, 0, databrowse::BrowseTimeRange::kTag, 0xcff997);
  browse.setObjectAccessor(range, 6, 6, kRequestTag, 0x6fae70);
  databrowse::BrowseOptions options;
  options.setint64(11, 11, 1, databrowse::BrowseOptions::kTag, 0x260bf7);
  options.setint64(1, 1, 0, databrowse::BrowseOptions::kTag, 0xb05d7b);
  options.setint64(44, 44, 1, databrowse::BrowseOptions::kTag, 0xe39a13);
  browse.setObjectAccessor(options, 7, 7, kRequestTag, 0x86869e);
  databrowse::BrowseMode mode;
  mode.setint64(1, 1, kCarryForwardMode, databrowse::BrowseMode::kTag, 0x3339a3);
  browse.setObjectAccessor(mode, 8, 8, kRequestTag, 0x3339a3);
  return browse;
}

// Attaches the advanced options asking for the job's logs from afileId,
// whose archive group number is property.
void AttachGenerate(databrowse::BrowseRequest& browse, uint64_t jobId, uint32_t afileId,
                    uint32_t property) {
  // Works from the innermost message outwards: file reference, map element, generate, extended
  // config, config, advanced options, browse. Each is filled before it is attached, so nothing
  // depends on a later change reaching the parent.
  databrowse::ArchiveFileRef ref;
  ref.setint64(3, 3, property, databrowse::ArchiveFileRef::kTag, 0xa969b0);
  // The reference takes the number the mapper gives for installation 2, while the generate message
  // below takes the plain 2; the two are not interchangeable.
  ref.setint64(1, 1, Utils::HubgroupIdMapper().idToNumber(kCarryForwardInstallation),
               databrowse::ArchiveFileRef::kTag, 0x8468e);
  ref.setint64(2, 2, afileId, databrowse::ArchiveFileRef::kTag, 0x78517d);
  databrowse::AfileToAfileMapElement element;
  element.setObjectAccessor(ref, 2, 2, databrowse::AfileToAfileMapElement::kTag, 0x80b3a2);

  databrowse::BrowseAdvConfigGenerateIdxLogs generate;
  generate.setint64(2, 2, static_cast<int64_t>(jobId), kGenerateTag, 0xd370b1);
  generate.setint64(4, 4, kSyntheticFull, kGenerateTag, 0xb8521);
  generate.setint64(3, 3, kCarryForwardInstallation, kGenerateTag, 0xabf829);
  generate.setint64(5, 5, kCarryForwardRetention, kGenerateTag, 0x61db31);
  generate.setint64(10, 10, 1, kGenerateTag, 0xa8acb7);
  const std::vector<WQMessageBase> elements{element};
  generate.setlistobject(8, 8, &elements, kGenerateTag, 0x66a797);
  generate.setint64(7, 7, 1, kGenerateTag, 0x9f0528);

  databrowse::BrowseAdvancedConfigExtendedConfig extended;
  extended.setObjectAccessor(generate, 2, 2, databrowse::BrowseAdvancedConfigExtendedConfig::kTag,
                             0xd1f567);
  databrowse::BrowseAdvancedConfig config;
  config.setObjectAccessor(extended, 5, 5, databrowse::BrowseAdvancedConfig::kTag, 0x594ddb);
  databrowse::BrowseAdvancedOptions advanced;
  advanced.setint64(4, 7, 1, kAdvancedTag, 0xd52b6c);
  advanced.setint64(1, 1, 0, kAdvancedTag, 0xbc3f5f);
  advanced.setint64(9, 12, kCarryForwardWaitSecs, kAdvancedTag, 0xbef743);
  advanced.setObjectAccessor(config, 3, 6, kAdvancedTag, 0xa755d5);
  browse.setObjectAccessor(advanced, 11, 11, kRequestTag, 0x19066b);
}

// The view an indexing response names; the file view itself when there is
// no response or it is not a form of a browse request.
std::string AnsweredView(WQMessageBase* response) {
  // Falling back to the file view lets the caller go on to browse; only a browse request naming
  // another view stops it.
  if (response == nullptr || response->getTagID() != kRequestTag) return kFileView;
  return ViewOf(*response);
}

}  // namespace

// Checks the request first, then queries the archive file, sets up the browse and runs it. An
// error means the carry-forward failed, success with generated false means there is nothing to
// fetch, and success with generated true means the logs are to be fetched from storageServer.
CZuError Archiver::GenerateLogsForHVX(ClBackupLogs& backup, uint64_t jobId,
                                      JobManager::ArchiveIndexParam& request, bool& generated,
                                      std::string& storageServer) {
  const auto logJob = static_cast<long long>(jobId);
  // Assumed true and cleared on each early return below, so a new early return has to clear it too
  // or the caller would look for logs nobody generated.
  generated = true;
  storageServer.clear();
  databrowse::BrowseRequest browse =
      CarryForwardBrowse(backup.getAppId(), ArchiveRequest::StartTime(request));

  WQMessageBase* record = ArchiveRequest::JobRecord(request);
  if (record == nullptr || !record->isSet(2, JobManager::JobRecord::kTag, 0x215dd2)) {
    LM_LOG_JOB(logger_, 0, logJob, "Nothing to copy from the previous cycle - no aFiles received");
    generated = false;
    return CZuError::Success();
  }
  const std::vector<unsigned int> afiles = ArchiveRequest::ValidAfileIds(request);
  // Only the highest id is carried forward: of 12, 40 and 31 it takes 40. No valid id gives 0,
  // which the next test turns into a success with nothing generated.
  const uint32_t candidate = afiles.empty() ? 0 : *std::max_element(afiles.begin(), afiles.end());
  if (candidate == 0) {
    generated = false;
    return CZuError::Success();
  }

  GetAfileInfoArgsHG_t query;
  query.afileId = candidate;
  query.installationId = kCarryForwardInstallation;
  GetAfileInfoRetHG_t properties;
  // The properties are read only after a 0 result; their archive group number completes the browse
  // below.
  const int queried = ArMgrClientAPI().getAfileInfo(&query, &properties);
  if (queried != 0) {
    generated = false;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Failed to copy items from the previous cycle - unable to "
                                   "obtain properties of aFile %u with error code %d",
                                   candidate, queried);
  }
  AttachGenerate(browse, jobId, candidate, properties.archGroupNumber);

  IdxBrowseClient client;
  // Set before Initialize so that the quit check is in place for both the setup and the browse.
  client.SetQuitFlagChecker(quitChecker_);
  if (client.Initialize(browse, nullptr, kBrowseInitArgument, nullptr, nullptr) != 0) {
    generated = false;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Failed to copy items from the previous cycle - initialize "
                                   "failed.");
  }
  // Read after a successful Initialize. Later returns leave the name set even when they clear
  // generated, so a filled name alone does not mean there are logs.
  storageServer = client.getDmMangledName();
  if (AnsweredView(client.getIndexingResponse()) != kFileView) {
    generated = false;
    return CZuError::Success();
  }

  databrowse::BrowseResponseList answers;
  if (client.Browse(nullptr, &answers) != 0) {
    generated = false;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Failed to copy items from the previous cycle - log carry "
                                   "forward was unsuccessful.");
  }
  // The walk goes on after an answer with nothing to pull: if a type 3 answer with errors follows
  // it, the call still ends in an error.
  for (WQMessageBase& response :
       answers.getlistobject(1, 1, databrowse::BrowseResponseList::kTag, 0x79a8e8, true)) {
    const int64_t type = response.getint64(1, kResponseTag, 0xaaf72a);
    std::vector<WQMessageBase>& errors = response.getlistobject(4, 7, kResponseTag, 0x75014c, true);
    // An answer without errors leaves generated as it is, whatever its type.
    if (errors.empty()) continue;
    if (type == kNotFound) {
      for (const WQMessageBase& error : errors) {
        if (error.getstring(2, 2, databrowse::BrowseError::kTag, 0xb7ecdf) != kNothingToPull)
          continue;
        LM_LOG_JOB(logger_, 0, logJob, "Nothing to pull forward from the previous cycle");
        generated = false;
        break;
      }
    } else if (type == kEngineError) {
      // The list is not empty here, so front() is valid; the first text alone is reported.
      const std::string text = errors.front().getstring(2, 2, databrowse::BrowseError::kTag, 0xb7ecdf);
      LM_LOG_JOB(logger_, 0, logJob,
                 "Failed to copy items from the previous cycle - engine returned error [%s]",
                 text.c_str());
      generated = false;
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                     "Failed to copy items from the previous cycle - engine "
                                     "returned error [%s]",
                                     text.c_str());
    }
  }
  return CZuError::Success();
}

}  // namespace I2
