#include "archive_requests.h"

namespace archivetest {

namespace {

constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;

}  // namespace

JobManager::ArchiveIndexParam Request(int64_t jobId, const std::string& commandLine) {
  JobManager::ArchiveIndexParam request;
  request.setint64(1, 1, 2, kTag, 0xabf829);
  request.setint64(2, 2, jobId, kTag, 0x9a9b8);
  request.setstring(8, 11, "bs", kTag, 0xe949e9);
  TxEntities::ClientEntity client;
  client.setstring(1, 1, "client1", TxEntities::ClientEntity::kTag, 0xb304f6);
  request.setObjectAccessor(client, 10, 16, kTag, 0xd2cae4);
  request.setstring(13, 19, commandLine, kTag, 0x2dd0e0);
  request.setint64(16, 28, 33, kTag, 0xad84fb);
  request.setint64(29, 44, 0, kTag, 0x770d67);
  return request;
}

void AddIndexServer(JobManager::ArchiveIndexParam& request, const std::string& name,
                    const std::vector<int>& engineTypes) {
  constexpr uint32_t kServer = JobManager::IdxSrvrInfo::kTag;
  JobManager::IdxSrvrInfo server;
  server.setstring(1, 1, name, kServer, 0x1193f8);
  if (!engineTypes.empty()) server.setlistint(2, 5, &engineTypes, kServer, 0x853c3c);
  request.getlistobject(19, 31, kTag, 0xf5aead, true).push_back(server);
}

void SetJobRecord(JobManager::ArchiveIndexParam& request, const std::vector<unsigned int>& afiles,
                  int64_t backupReference) {
  constexpr uint32_t kRecord = JobManager::JobRecord::kTag;
  JobManager::JobRecord record;
  record.setlistuint(2, 2, &afiles, kRecord, 0x215dd2);
  if (backupReference != 0) record.setint64(3, 3, backupReference, kRecord, 0x6a14c5);
  request.setObjectAccessor(record, 11, 17, kTag, 0xb960ee);
}

std::string CommandLine(int64_t jobId, const std::string& token) {
  return "-j " + std::to_string(jobId) + " -jt " + token + " -r 1700000000 -a 2:12 -t 1";
}

}  // namespace archivetest
