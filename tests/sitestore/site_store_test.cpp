/*
 * Checks the site store by writing through one connection and reading back, often through another,
 * as separate processes of a site would. Helpers wrap the store's calls with a fixed backup set
 * "bs" and turn rows into short lists that can be compared. The tests cover round trips, row
 * order, job state across machines, concurrent writers, the shared connection that follows
 * PlatformSite, and refusal of incomplete rows. Refusals are recognised by error number 22.
 */
#include "sitestore/site_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/site.h"
#include "testsupport/site_fixture.h"

namespace {

class SiteStoreTest : public testsupport::SiteFixture {
 protected:
  std::string DbPath() const { return SiteStore::PathForSite(Root()); }

  // Every call opens a separate connection to the same file. A failed open is only recorded here,
  // so callers assert on the pointer before using it.
  std::unique_ptr<SiteStore> Connect() {
    std::unique_ptr<SiteStore> store;
    CZuError err = SiteStore::Open(DbPath(), store);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return store;
  }

  static void Assign(SiteStore& store, const std::string& db, const std::string& server,
                     int32_t engine) {
    SiteIndexServer row;
    row.backupSet = "bs";
    row.dbName = db;
    row.serverClient = server;
    row.engineType = engine;
    CZuError err = store.AssignIndexServer(row);
    // An ASSERT in a helper returns from the helper only; the calling test is marked failed but
    // carries on.
    ASSERT_FALSE(err.IsError()) << err.AsString();
  }

  // Gives each row as server/engine, such as "a/2", in the order the store returned it, so
  // comparisons check order as well as content.
  static std::vector<std::string> ServersOf(SiteStore& store, const std::string& db) {
    std::vector<SiteIndexServer> rows;
    CZuError err = store.FindIndexServers("bs", db, rows);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    std::vector<std::string> names;
    for (const SiteIndexServer& row : rows)
      names.push_back(row.serverClient + "/" + std::to_string(row.engineType));
    return names;
  }

  // Writing the same id and client again replaces the row, which is how tests switch a job between
  // running and done.
  static void PutJob(SiteStore& store, uint64_t id, const std::string& client, bool running) {
    SiteJob job;
    job.jobId = id;
    job.client = client;
    job.backupSet = "bs";
    job.running = running;
    CZuError err = store.PutJob(job);
    ASSERT_FALSE(err.IsError()) << err.AsString();
  }

  static std::vector<uint64_t> RunningIds(SiteStore& store, const std::string& client) {
    std::vector<SiteJob> jobs;
    CZuError err = store.ListRunningJobs(client, jobs);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    std::vector<uint64_t> ids;
    for (const SiteJob& job : jobs) ids.push_back(job.jobId);
    return ids;
  }
};

TEST_F(SiteStoreTest, WhatOneConnectionWritesTheOtherReads) {
  auto writer = Connect();
  auto reader = Connect();
  ASSERT_TRUE(writer && reader);

  SiteIndexServer server;
  server.backupSet = "bs";
  // A name with a quote and SQL in it must come back unchanged and leave the jobs table, used
  // next, intact.
  server.dbName = "db'; DROP TABLE jobs; --";
  server.engineType = 2;
  server.serverClient = "idx1";
  server.serverName = "idx1-host";
  server.dbSecondId = "second";
  server.dbThirdId = "third";
  ASSERT_FALSE(writer->AssignIndexServer(server).IsError());

  SiteJob job;
  // A 40-bit value, which would be cut short if the id passed through 32 bits anywhere.
  job.jobId = 0xFFFFFFFFFFull;
  job.client = "dm1";
  job.backupSet = "bs";
  job.appType = 7;
  job.altDbName = "alt";
  // The largest 32-bit unsigned value; it would come back wrong if the column were read as a
  // signed 32-bit number.
  job.jobAttribute = 0xFFFFFFFFu;
  ASSERT_FALSE(writer->PutJob(job).IsError());
  ASSERT_FALSE(writer->SetBackupSetAnswers("bs", {true, false}).IsError());
  ASSERT_FALSE(writer->SetServerTimeOverride(1700000000).IsError());

  std::vector<SiteIndexServer> servers;
  ASSERT_FALSE(reader->FindIndexServers("bs", server.dbName, servers).IsError());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].dbName, server.dbName);
  EXPECT_EQ(servers[0].engineType, 2);
  EXPECT_EQ(servers[0].serverName, "idx1-host");
  EXPECT_EQ(servers[0].dbSecondId, "second");
  EXPECT_EQ(servers[0].dbThirdId, "third");

  std::vector<SiteJob> jobs;
  // The job was written without setting running, so being listed here shows that a new SiteJob
  // counts as running by default.
  ASSERT_FALSE(reader->ListRunningJobs("dm1", jobs).IsError());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].jobId, job.jobId);
  EXPECT_EQ(jobs[0].appType, 7u);
  EXPECT_EQ(jobs[0].altDbName, "alt");
  EXPECT_EQ(jobs[0].jobAttribute, 0xFFFFFFFFu);

  SiteBackupSetAnswers answers;
  ASSERT_FALSE(reader->GetBackupSetAnswers("bs", answers).IsError());
  EXPECT_TRUE(answers.useAltDbName);
  EXPECT_FALSE(answers.useServerTime);
  // The object still holds true from the read before, so false proves that an unknown backup set
  // resets the answers rather than leaving them as they were.
  ASSERT_FALSE(reader->GetBackupSetAnswers("unknown", answers).IsError());
  EXPECT_FALSE(answers.useAltDbName);

  bool isSet = false;
  int64_t seconds = 0;
  ASSERT_FALSE(reader->GetServerTimeOverride(isSet, seconds).IsError());
  EXPECT_TRUE(isSet);
  EXPECT_EQ(seconds, 1700000000);
  ASSERT_FALSE(writer->ClearServerTimeOverride().IsError());
  ASSERT_FALSE(reader->GetServerTimeOverride(isSet, seconds).IsError());
  EXPECT_FALSE(isSet);
}

TEST_F(SiteStoreTest, DatabaseRowsComeBeforeTheBackupSetWildcardInAssignmentOrder) {
  auto store = Connect();
  ASSERT_TRUE(store);
  // Assigned first on purpose: by assignment order alone the wildcard would lead the list.
  Assign(*store, "*", "any", 1);
  Assign(*store, "db", "b", 1);
  Assign(*store, "db", "a", 1);
  Assign(*store, "db", "a", 2);

  // The wildcard row is absent here: it answers only for a database with no rows of its own, such
  // as "other" below.
  EXPECT_EQ(ServersOf(*store, "db"), (std::vector<std::string>{"b/1", "a/1", "a/2"}));
  EXPECT_EQ(ServersOf(*store, "other"), (std::vector<std::string>{"any/1"}));

  // Assigning the same key again replaces the row and moves it last.
  Assign(*store, "db", "b", 1);
  EXPECT_EQ(ServersOf(*store, "db"), (std::vector<std::string>{"a/1", "a/2", "b/1"}));
}

TEST_F(SiteStoreTest, OnlyRunningJobsOfTheAskingDataMoverAreListed) {
  auto store = Connect();
  ASSERT_TRUE(store);
  // Job 30 is stored before job 10, so the expected {10, 30} shows that the list is ordered by id
  // and not by insertion.
  PutJob(*store, 30, "dm1", true);
  PutJob(*store, 10, "dm1", true);
  PutJob(*store, 20, "dm1", false);
  PutJob(*store, 40, "dm2", true);
  EXPECT_EQ(RunningIds(*store, "dm1"), (std::vector<uint64_t>{10, 30}));

  PutJob(*store, 30, "dm1", false);
  EXPECT_EQ(RunningIds(*store, "dm1"), (std::vector<uint64_t>{10}));
}

// A job's state is its rows: it ends on every machine it reserved at once,
// and the end of a registration (a phase attempt) leaves it running.
TEST_F(SiteStoreTest, AJobEndsOnEveryMachineItReservedAndARegistrationsEndDoesNotEndIt) {
  auto store = Connect();
  ASSERT_TRUE(store);
  SiteManagedJob managed;
  managed.jobId = 50;
  managed.tokenDigest = "d";
  managed.client = "c1";
  managed.backupSet = "bs";
  ASSERT_FALSE(store->PutManagedJob(managed).IsError());
  PutJob(*store, 50, "dm1", true);
  PutJob(*store, 50, "dm2", true);
  PutJob(*store, 60, "dm1", true);
  ASSERT_FALSE(store->FinishManagedJob(50, "one phase attempt ended").IsError());
  std::vector<uint64_t> ids;
  // Job 50 has rows on two machines but must appear once, and still as running after its
  // registration was finished.
  ASSERT_FALSE(store->ListRunningJobIds(ids).IsError());
  EXPECT_EQ(ids, (std::vector<uint64_t>{50, 60}));

  // changed counts the rows whose state really switched, and known says whether the job has any
  // row at all.
  struct Step {
    uint64_t job;
    bool running;
    size_t changed;
    bool known, runningAfter;
  };
  // The steps depend on their order: the first ends both rows of job 50, the second finds nothing
  // left to change, and the third starts both again.
  const Step steps[] = {
      {50, false, 2, true, false},  // every machine's row
      {50, false, 0, true, false},  // once
      {50, true, 2, true, true},    // made again
      {70, false, 0, false, false}, // no row of the job
  };
  for (const Step& step : steps) {
    // Starts at 9, which no step expects, so a call that fails to write the count is noticed.
    size_t changed = 9;
    ASSERT_FALSE(store->SetJobState(step.job, step.running, changed).IsError());
    EXPECT_EQ(changed, step.changed) << step.job << " " << step.running;
    bool known = false, running = false;
    ASSERT_FALSE(store->GetJobState(step.job, known, running).IsError());
    EXPECT_EQ(known, step.known) << step.job;
    EXPECT_EQ(running, step.runningAfter) << step.job;
  }
  size_t changed = 0;
  ASSERT_FALSE(store->SetJobState(50, false, changed).IsError());
  // Ending job 50 leaves job 60 running on the same machine.
  EXPECT_EQ(RunningIds(*store, "dm1"), (std::vector<uint64_t>{60}));
  EXPECT_EQ(RunningIds(*store, "dm2"), (std::vector<uint64_t>()));
}

TEST_F(SiteStoreTest, TwoProcessesWriteAtOnceAndNoRowIsLost) {
  auto first = Connect();  // creates the tables before the child starts
  ASSERT_TRUE(first);
  constexpr uint64_t kJobs = 200;
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child opens its own store, because an SQLite connection must not be carried across a
    // fork.
    std::unique_ptr<SiteStore> own;
    // _exit skips destructors and the test framework's exit work, which belong to the parent.
    // Codes 1 and 2 tell a failed open from a failed write.
    if (SiteStore::Open(DbPath(), own).IsError()) ::_exit(1);
    for (uint64_t id = 0; id < kJobs; ++id) {
      SiteJob job;
      job.jobId = id;
      job.client = "child";
      job.backupSet = "bs";
      if (own->PutJob(job).IsError()) ::_exit(2);
    }
    ::_exit(0);
  }
  // The parent writes the same ids 0 to 199 under another client, so the two sets share ids yet
  // must remain separate rows.
  for (uint64_t id = 0; id < kJobs; ++id) PutJob(*first, id, "parent", true);
  int status = 0;
  // The child has to be finished before the rows are counted.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto reader = Connect();
  ASSERT_TRUE(reader);
  EXPECT_EQ(RunningIds(*reader, "parent").size(), kJobs);
  EXPECT_EQ(RunningIds(*reader, "child").size(), kJobs);
}

TEST_F(SiteStoreTest, SharedConnectionFollowsTheSiteAndNeedsOne) {
  std::shared_ptr<SiteStore> shared;
  ASSERT_FALSE(SiteStore::Shared(shared).IsError());
  EXPECT_EQ(shared->Path(), DbPath());
  ASSERT_FALSE(shared->SetServerTimeOverride(5).IsError());

  testsupport::TempDir other("lmsite2");
  // Changing the site must make the next Shared call open the new site's file instead of returning
  // the earlier connection.
  PlatformSite::Set(other.Path(), ClientName());
  std::shared_ptr<SiteStore> second;
  ASSERT_FALSE(SiteStore::Shared(second).IsError());
  EXPECT_EQ(second->Path(), SiteStore::PathForSite(other.Path()));
  // Starts as true, so the false expected below has to be written by the call. The time of 5
  // seconds stays in the first site.
  bool isSet = true;
  int64_t seconds = 0;
  ASSERT_FALSE(second->GetServerTimeOverride(isSet, seconds).IsError());
  EXPECT_FALSE(isSet);

  PlatformSite::Set("", "");
  std::shared_ptr<SiteStore> none;
  CZuError err = SiteStore::Shared(none);
  // With no site set there is no file to open, and the call reports 22.
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  // Puts the fixture's site back, since the setting is process-wide.
  PlatformSite::Set(Root(), ClientName());
}

TEST_F(SiteStoreTest, SubclientsAreFoundByApplicationIdAndQuotaAnswersKeepTheLastSize) {
  auto store = Connect();
  ASSERT_TRUE(store);
  // Folders and ids pair up by position: sc1 gets 7 and sc2 gets 4294967295, the largest 32-bit
  // id.
  ASSERT_FALSE(store->SetSubclients("bs", {"sc1", "sc2"}, {7, 4294967295u}).IsError());
  // Stored without ids, so a lookup of id 0 must find nothing rather than this folder.
  ASSERT_FALSE(store->SetSubclients("other", {"plain"}).IsError());
  struct Case {
    uint32_t appId;
    bool found;
    const char* folder;
  };
  for (const Case& c : {Case{7, true, "sc1"}, Case{4294967295u, true, "sc2"},
                        Case{0, false, ""}, Case{8, false, ""}}) {
    bool found = false;
    std::string backupSet, folder;
    ASSERT_FALSE(store->FindSubclientByAppId(c.appId, found, backupSet, folder).IsError());
    EXPECT_EQ(found, c.found) << c.appId;
    EXPECT_EQ(folder, c.folder) << c.appId;
    if (c.found) {
      EXPECT_EQ(backupSet, "bs");
    }
  }
  std::vector<std::string> folders;
  ASSERT_FALSE(store->ListSubclients("bs", folders).IsError());
  EXPECT_EQ(folders, (std::vector<std::string>{"sc1", "sc2"}));
  // Two folders with one id cannot be paired, so the call is refused.
  EXPECT_EQ(FXErrorUtil::GetErrNo(store->SetSubclients("bs", {"a", "b"}, {1})), 22);

  SiteBackupSetAnswers answers;
  answers.quota = SiteBackupSetAnswers::Quota::kBytes;
  answers.quotaBytes = 4096;
  ASSERT_FALSE(store->SetBackupSetAnswers("bs", answers).IsError());
  // The size is recorded even though 5000 is above the quota of 4096; the store keeps the figures
  // and does not enforce the limit here.
  ASSERT_FALSE(store->RecordBackupSetSize("bs", 5000).IsError());
  answers.useAltDbName = true;  // a later answer keeps the recorded size
  ASSERT_FALSE(store->SetBackupSetAnswers("bs", answers).IsError());
  SiteBackupSetAnswers read;
  ASSERT_FALSE(store->GetBackupSetAnswers("bs", read).IsError());
  EXPECT_TRUE(read.useAltDbName);
  EXPECT_EQ(read.quota, SiteBackupSetAnswers::Quota::kBytes);
  EXPECT_EQ(read.quotaBytes, 4096);
  EXPECT_EQ(read.lastSize, 5000);
  // read still holds the values for "bs", so kNone and -1 show that they were overwritten. A last
  // size of -1 means none was recorded.
  ASSERT_FALSE(store->GetBackupSetAnswers("unknown", read).IsError());
  EXPECT_EQ(read.quota, SiteBackupSetAnswers::Quota::kNone);
  EXPECT_EQ(read.lastSize, -1);
  // The quota kind is still kBytes, for which a negative byte count is refused.
  answers.quotaBytes = -1;
  EXPECT_EQ(FXErrorUtil::GetErrNo(store->SetBackupSetAnswers("bs", answers)), 22);
}

TEST_F(SiteStoreTest, RequiredKeysAreRefused) {
  auto store = Connect();
  ASSERT_TRUE(store);
  SiteIndexServer server;
  server.backupSet = "bs";
  server.dbName = "db";
  // Refused because serverClient was never filled in; the job below lacks its backup set in the
  // same way.
  EXPECT_EQ(FXErrorUtil::GetErrNo(store->AssignIndexServer(server)), 22);
  SiteJob job;
  job.client = "dm1";
  EXPECT_EQ(FXErrorUtil::GetErrNo(store->PutJob(job)), 22);
  EXPECT_EQ(FXErrorUtil::GetErrNo(store->SetBackupSetAnswers("", {})), 22);
}

}  // namespace
