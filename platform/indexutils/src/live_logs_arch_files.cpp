/*
 * Packs and unpacks the two messages used to ask for the archive files of live logs: a request
 * with a time, a database name and a backup set, and a response with a list of files. Each writer
 * has a matching reader, and the field numbers and hashes of a pair must change together. The
 * readers check the message class and fall back to an empty result; the writers rely on the caller
 * to pass the right class.
 */
#include "indexutils/live_logs_arch_files.h"

#include "messages/catalogue.h"
#include "messages/message_classes.h"

namespace I2::Utils {

namespace {

constexpr uint32_t kArchInfoReqTag = Indexing::LiveUpdatesArchFileInfoReq::kTag;
constexpr uint32_t kArchInfoRespTag = Indexing::LiveUpdatesArchFileInfoResp::kTag;
constexpr uint32_t kFileTag = Indexing::ArchFile::kTag;
constexpr uint32_t kFromTimeHash = WQFieldNameHash("restoreFromTime");
constexpr uint32_t kArchDbNameHash = 0x2e8c29;
constexpr uint32_t kArchBackupSetHash = 0xe8cdc9;
constexpr uint32_t kFilesHash = WQFieldNameHash("liveLogsArchFiles");
constexpr uint32_t kNumberHash = WQFieldNameHash("afileNumber");
constexpr uint32_t kGroupHash = WQFieldNameHash("afileGroup");
constexpr uint32_t kInstallationHash = WQFieldNameHash("afileInstallation");
constexpr uint32_t kAppIdHash = WQFieldNameHash("afileAppId");

}  // namespace

// The fields are addressed with the request tag whatever message comes in, so the caller must pass
// a LiveUpdatesArchFileInfoReq.
void WriteLiveLogsArchFileQuery(WQMessageBase& request, const LiveLogsArchFileQuery& query) {
  request.setint64(1, 1, query.restoreFromTime, kArchInfoReqTag, kFromTimeHash);
  request.setstring(2, 2, query.dbName, kArchInfoReqTag, kArchDbNameHash);
  request.setstring(3, 6, query.backupSet, kArchInfoReqTag, kArchBackupSetHash);
}

LiveLogsArchFileQuery ReadLiveLogsArchFileQuery(const WQMessageBase& request) {
  LiveLogsArchFileQuery query;
  // Another class gives a default query and no error, so a caller who needs to know must check the
  // tag itself.
  if (request.getTagID() != kArchInfoReqTag) return query;
  // Keeps the low 32 bits of the 64-bit field: 4294967295 comes through whole, 4294967296 would
  // turn into 0.
  query.restoreFromTime = static_cast<uint32_t>(request.getint64(1, kArchInfoReqTag, kFromTimeHash));
  query.dbName = request.getstring(2, 2, kArchInfoReqTag, kArchDbNameHash);
  query.backupSet = request.getstring(3, 6, kArchInfoReqTag, kArchBackupSetHash);
  return query;
}

// The entries are collected in a local vector first and handed to the response in one call, which
// expects a LiveUpdatesArchFileInfoResp.
void WriteLiveLogsArchFiles(WQMessageBase& response, const std::vector<LiveLogsArchFile>& files) {
  std::vector<WQMessageBase> list;
  for (const LiveLogsArchFile& file : files) {
    Indexing::ArchFile entry;
    entry.setint64(1, 1, file.afileNumber, kFileTag, kNumberHash);
    entry.setint64(2, 2, file.group, kFileTag, kGroupHash);
    entry.setint64(3, 3, file.installation, kFileTag, kInstallationHash);
    entry.setint64(4, 4, file.appId, kFileTag, kAppIdHash);
    list.push_back(entry);
  }
  response.setlistobject(1, 1, &list, kArchInfoRespTag, kFilesHash);
}

std::vector<LiveLogsArchFile> ReadLiveLogsArchFiles(WQMessageBase& response) {
  std::vector<LiveLogsArchFile> files;
  // An empty result can mean the wrong message class as well as no files.
  if (response.getTagID() != kArchInfoRespTag) return files;
  for (const WQMessageBase& entry : response.getlistobject(1, 1, kArchInfoRespTag, kFilesHash, true)) {
    // The numbers below are read with the tag of ArchFile, so an entry of another class is passed
    // over, not misread.
    if (entry.getTagID() != kFileTag) continue;
    LiveLogsArchFile file;
    // The integer getter needs just one field number, and for these four fields the writer's two
    // numbers are equal. The casts narrow 64 bits to 32, as for the query's time.
    file.afileNumber = static_cast<uint32_t>(entry.getint64(1, kFileTag, kNumberHash));
    file.group = static_cast<uint32_t>(entry.getint64(2, kFileTag, kGroupHash));
    file.installation = static_cast<uint32_t>(entry.getint64(3, kFileTag, kInstallationHash));
    file.appId = static_cast<uint32_t>(entry.getint64(4, kFileTag, kAppIdHash));
    files.push_back(file);
  }
  return files;
}

}  // namespace I2::Utils
