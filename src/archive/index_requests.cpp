/*
 * Builds the three requests as tagged messages from the archive request and the caller's values;
 * nothing is sent here. The playback wait is the nested one: it sets its own fields, then two
 * helpers add the job settings and the database, with the job entry embedded as text. The other
 * two are flat lists of fields. A setter's ordinal, index, tag and hash describe one field
 * together, so they must be changed together.
 */
#include "archive/index_requests.h"

#include "archive/archive_request.h"

namespace I2::IndexRequests {

namespace {

// Child supplies only its module and number; the parent's tag is read from the message itself, so
// a call cannot pass a mismatched one. Callers fill in the child through the returned pointer.
template <typename Child>
WQMessageBase* ChildOf(WQMessageBase& parent, uint32_t ordinal, uint32_t index, uint32_t hash) {
  return parent.getObjectAccessor(true, true, ordinal, index, parent.getTagID(), hash,
                                  Child::kModule, Child::kNumber);
}

// Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1, while 5 stays 5.
int64_t Signed32(int64_t value) { return static_cast<int32_t>(value); }
// The unsigned reading of the same bits: -1 becomes 4294967295.
int64_t Unsigned32(int64_t value) { return static_cast<uint32_t>(value); }

// Descends one ChildOf call per level, from container to entity to database, and each setter must
// name the tag of its own level. Two names travel: values.dbName in the database info and the
// AltDbName value in the subclient entry.
void AddDatabase(databrowse::BrowseRequest& browse, JobManager::ArchiveIndexParam& request,
                 const PlaybackWaitValues& values) {
  WQMessageBase* container = ChildOf<databrowse::EntityContainer>(browse, 18, 21, 0xa3b61e);
  WQMessageBase* entity = ChildOf<databrowse::BrowseEntity>(*container, 2, 2, 0x50569e);
  entity->setint64(14, 32, Signed32(ArchiveRequest::IdxAppType(request)),
                   databrowse::BrowseEntity::kTag, 0x4de77e);
  WQMessageBase* database = ChildOf<databrowse::DatabaseEntity>(*entity, 2, 2, 0x13a4f7);
  constexpr uint32_t kDbTag = databrowse::DatabaseEntity::kTag;
  database->setstring(2, 2, ArchiveRequest::DatabaseGroup(request), kDbTag, 0xb0b209);
  ChildOf<databrowse::DatabaseInfo>(*database, 3, 6, 0x2c764c)
      ->setstring(1, 1, values.dbName, databrowse::DatabaseInfo::kTag, 0x74597c);
  databrowse::SubclientInfo subclient;
  constexpr uint32_t kSubTag = databrowse::SubclientInfo::kTag;
  subclient.setstring(1, 1, ArchiveRequest::AltDbName(request), kSubTag, 0xa78c4a);
  subclient.setint64(2, 2, values.subclientId, kSubTag, 0x8b7f1c);
  // The field is signed, so a backupValue of 2^63 or more is carried as a negative number with the
  // same bits.
  subclient.setint64(3, 3, static_cast<int64_t>(values.backupValue), kSubTag, 0xef8df5);
  std::vector<WQMessageBase> subclients{subclient};
  database->setlistobject(5, 8, &subclients, kDbTag, 0xf1ce3a);
}

void AddJobConfig(databrowse::BrowseRequest& browse, JobManager::ArchiveIndexParam& request,
                  const PlaybackWaitValues& values) {
  WQMessageBase* advanced = ChildOf<databrowse::BrowseAdvancedOptions>(browse, 11, 11, 0x19066b);
  advanced->setint64(4, 7, 1, databrowse::BrowseAdvancedOptions::kTag, 0xd52b6c);
  WQMessageBase* config = ChildOf<databrowse::BrowseAdvancedConfig>(*advanced, 3, 6, 0xa755d5);
  WQMessageBase* job = ChildOf<databrowse::BrowseJobConfig>(*config, 1, 1, 0xe0da90);
  constexpr uint32_t kJobTag = databrowse::BrowseJobConfig::kTag;
  job->setint64(12, 12, values.indexedJobId, kJobTag, 0x637fbf);
  job->setint64(13, 13, values.flags, kJobTag, 0x4b7897);

  // The job entry travels as text: a one-entry list is completed first, then AsString turns it
  // into the string value of a flag whose first field is 9. A change to the list after that call
  // would not reach the request.
  databrowse::JobInfoList jobs;
  std::vector<WQMessageBase> entries{PlaybackJobInfo(request, values)};
  jobs.setlistobject(1, 1, &entries, databrowse::JobInfoList::kTag, 0x2e7549);
  databrowse::AdditionalFlag flag;
  flag.setint64(1, 1, 9, databrowse::AdditionalFlag::kTag, 0x326cc6);
  flag.setstring(3, 3, jobs.AsString(), databrowse::AdditionalFlag::kTag, 0xac9171);
  std::vector<WQMessageBase> flags{flag};
  job->setlistobject(6, 6, &flags, kJobTag, 0x9406a0);
}

}  // namespace

// Field 1 starts as the indexed job. Where the job's own id has to be named as well, that id takes
// over field 1 and the indexed job moves to field 7. When ownJobIdKnown is false, field 1 keeps
// the indexed job in every branch.
databrowse::JobInfo PlaybackJobInfo(JobManager::ArchiveIndexParam& request,
                                    const PlaybackWaitValues& values) {
  constexpr uint32_t kTag = databrowse::JobInfo::kTag;
  databrowse::JobInfo info;
  info.setint64(1, 1, values.indexedJobId, kTag, 0x9a9b8);
  // A source job id of zero or below counts as none.
  const bool sourceJob =
      ArchiveRequest::HasSourceJobId(request) && ArchiveRequest::SourceJobId(request) > 0;
  if (sourceJob || ArchiveRequest::SnapToTape(request) != 0) {
    if (values.ownJobIdKnown) {
      info.setint64(1, 1, values.ownJobId, kTag, 0x9a9b8);
      info.setint64(7, 7, values.indexedJobId, kTag, 0x455998);
    }
  } else if ((values.flags & 0x1) != 0) {
    info.setint64(3, 3, 1, kTag, 0xaca793);
    // True for flags 0x1 and 0x901, false for 0x101. With indexed job 70 and own job 90, flags 0x1
    // give field 1 = 90, field 6 = 1 and field 7 = 70, while 0x101 leaves field 1 at 70 and sets
    // neither 6 nor 7.
    const bool otherJob = (values.flags & 0x100) == 0 || (values.flags & 0x800) != 0;
    if (otherJob && values.ownJobIdKnown && values.indexedJobId != values.ownJobId) {
      info.setint64(6, 6, 1, kTag, 0xf70f83);
      info.setint64(1, 1, values.ownJobId, kTag, 0x9a9b8);
      info.setint64(7, 7, values.indexedJobId, kTag, 0x455998);
    }
  }
  info.setint64(4, 4, Unsigned32(ArchiveRequest::HubgroupId(request)), kTag, 0xabf829);
  info.setint64(5, 5, Signed32(values.subclientId), kTag, 0x8b7f1c);
  return info;
}

databrowse::BrowseRequest PlaybackWait(JobManager::ArchiveIndexParam& request,
                                       const PlaybackWaitValues& values) {
  constexpr uint32_t kTag = databrowse::BrowseRequest::kTag;
  databrowse::BrowseRequest browse;
  browse.setint64(1, 1, 16, kTag, 0xbc38bb);
  ChildOf<databrowse::BrowseContext>(browse, 2, 2, 0x508296)
      ->setstring(1, 1, "WaitForPlayback_" + std::to_string(ArchiveRequest::JobId(request)),
                  databrowse::BrowseContext::kTag, 0x3a3e51);
  WQMessageBase* generic = ChildOf<TxEntities::GenericEntity>(browse, 3, 3, 0x9de3e3);
  constexpr uint32_t kGenericTag = TxEntities::GenericEntity::kTag;
  generic->setint64(14, 38, Signed32(ArchiveRequest::AppType(request)), kGenericTag, 0xb7fa8b);
  generic->setint64(1, 1, Signed32(ArchiveRequest::HubgroupId(request)), kGenericTag, 0x10e449);
  databrowse::BrowsePath all;
  all.setstring(1, 1, "*", databrowse::BrowsePath::kTag, 0x346425);
  std::vector<WQMessageBase> paths{all};
  browse.setlistobject(4, 4, &paths, kTag, 0x5820ee);
  ChildOf<databrowse::BrowseTimeRange>(browse, 6, 6, 0x6fae70)
      ->setint64(1, 1, Signed32(values.nowSeconds), databrowse::BrowseTimeRange::kTag, 0x361fe8);
  WQMessageBase* options = ChildOf<databrowse::BrowseOptions>(browse, 7, 7, 0x86869e);
  constexpr uint32_t kOptionsTag = databrowse::BrowseOptions::kTag;
  options->setint64(44, 44, 1, kOptionsTag, 0xe39a13);
  options->setint64(48, 48, 1, kOptionsTag, 0x5bc8ed);
  options->setint64(84, 84, 1, kOptionsTag, 0xe4ca20);
  AddJobConfig(browse, request, values);
  AddDatabase(browse, request, values);
  return browse;
}

Indexing::DataValidationReq DataValidation(JobManager::ArchiveIndexParam& request,
                                           const std::string& dbName, int64_t jobId,
                                           uint32_t flags) {
  constexpr uint32_t kTag = Indexing::DataValidationReq::kTag;
  Indexing::DataValidationReq validation;
  validation.setint64(1, 1, 0, kTag, 0xbc38bb);
  validation.setstring(6, 6, ArchiveRequest::DatabaseGroup(request), kTag, 0x4818a1);
  validation.setstring(7, 7, dbName, kTag, 0x2e8c29);
  validation.setint64(4, 4, Unsigned32(ArchiveRequest::JobAttribute(request)), kTag, 0xdc8f57);
  validation.setint64(2, 2, Signed32(ArchiveRequest::IdxAppType(request)), kTag, 0x4de77e);
  validation.setint64(3, 3, jobId, kTag, 0x9a9b8);
  validation.setint64(5, 5, flags, kTag, 0x4b7897);
  const std::vector<unsigned int> afiles = ArchiveRequest::ValidAfileIds(request);
  // The list setter is given unsigned long elements, so the ids are copied one by one into the
  // wider type; without valid ids the list is empty.
  const std::vector<unsigned long> widened(afiles.begin(), afiles.end());
  validation.setlistulong(8, 8, &widened, kTag, 0x215dd2);
  return validation;
}

Indexing::HardCommitReq HardCommit(JobManager::ArchiveIndexParam& request,
                                   const std::string& dbName, int64_t jobId, uint32_t flags) {
  constexpr uint32_t kTag = Indexing::HardCommitReq::kTag;
  Indexing::HardCommitReq commit;
  commit.setint64(1, 1, jobId, kTag, 0x9a9b8);
  commit.setint64(2, 2, Unsigned32(ArchiveRequest::JobAttribute(request)), kTag, 0xdc8f57);
  commit.setint64(3, 3, flags, kTag, 0x4b7897);
  commit.setstring(6, 6, ArchiveRequest::DatabaseGroup(request), kTag, 0x4818a1);
  commit.setstring(7, 7, dbName, kTag, 0x2e8c29);
  // Unsigned here but signed in DataValidation: a value of -1 goes out as 4294967295 in this
  // request and as -1 in that one.
  commit.setint64(5, 5, Unsigned32(ArchiveRequest::IdxAppType(request)), kTag, 0x4de77e);
  return commit;
}

}  // namespace I2::IndexRequests
