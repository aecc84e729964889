/*
 * Gives archive tests a site with one archive group and one managed job, and helpers to drive and
 * inspect it. SetUp must have run before the helpers, since they go through store_. Tests write
 * log streams or register job clients, then read back the journal, the job or the log text.
 */
#include "archive_fixture.h"

#include <fstream>
#include <sstream>

#include "runtime/ev_debug.h"

#include "indexclient/idx_logging_client.h"
#include "indexutils/index_dir_manager.h"
#include "jobclient/job_token.h"

namespace archivetest {

void ArchiveJobFixture::SetUp() {
  SiteFixture::SetUp();
  ASSERT_FALSE(SiteStore::Shared(store_).IsError());
  ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize("", 0).IsError());
  ASSERT_FALSE(I2::IndexDirManager::Instance()->GetIndexCacheLocation(0, cache_).IsError());
  SiteArchiveGroup all;  // installation 2, every application
  all.groupNumber = 7;
  all.installationId = 2;
  all.dataType = 9;
  // Only bit 32 and the low value 3 are set, so code that keeps the low 32 bits sees copy 3, and
  // code that does not would see 4294967299.
  all.copyId = 0x100000003ull;  // the copy id is taken in its low 32 bits
  ASSERT_FALSE(store_->PutArchiveGroup(all).IsError());
  CreateJob(kJob, kToken);
}

// Releases the clients before the store, and the base fixture last, the reverse of how they were
// set up.
void ArchiveJobFixture::TearDown() {
  controlClient_.reset();
  backupClient_.reset();
  store_.reset();
  SiteFixture::TearDown();
}

void ArchiveJobFixture::CreateJob(long long jobId, const std::string& token) {
  SiteManagedJob job;
  job.jobId = static_cast<uint64_t>(jobId);
  job.tokenDigest = JobTokenDigest(token);
  job.client = ClientName();
  job.backupSet = "bs";
  ASSERT_FALSE(store_->PutManagedJob(job).IsError());
}

// Builds both clients anew but initialises only the ones asked for, so a test can have one side
// unregistered. A failed ASSERT leaves only this helper, and the calling test runs on.
void ArchiveJobFixture::RegisterClients(long long jobId, bool backup, bool control) {
  CreateJob(jobId, kToken);
  backupClient_ = std::make_unique<TXBkpJobClient>();
  controlClient_ = std::make_unique<TXJobCtrlClient>();
  if (backup) {
    ASSERT_TRUE(backupClient_->init("cs", jobId, 1, 2, false, kToken));
  }
  if (control) {
    ASSERT_TRUE(controlClient_->Init(jobId, "cs", 1, 2, true, true, kToken, "client1", true));
  }
}

std::vector<std::string> ArchiveJobFixture::Journal(long long jobId) {
  std::vector<SiteJobEntry> entries;
  // EXPECT is used because the fatal ASSERT macros need a function returning void.
  EXPECT_FALSE(store_->ListJobEntries(static_cast<uint64_t>(jobId), entries).IsError());
  std::vector<std::string> lines;
  for (const SiteJobEntry& e : entries) lines.push_back(e.kind + " " + e.detail);
  return lines;
}

SiteManagedJob ArchiveJobFixture::Job(long long jobId) {
  bool found = false;
  SiteManagedJob job;
  EXPECT_FALSE(store_->GetManagedJob(static_cast<uint64_t>(jobId), found, job).IsError());
  return job;
}

std::string ArchiveJobFixture::ArchiveLog() const {
  std::string text;
  for (const std::string& name : {std::string("archiveIndex"), EvDebug::GetProcessLogName()}) {
    std::ifstream in(MachineDir() + "/logs/" + name + ".log");
    // A new stream for each file: inserting from a log that is missing or empty sets the fail bit,
    // which would otherwise block the next file's text.
    std::stringstream part;
    part << in.rdbuf();
    text += part.str();
  }
  return text;
}

// Feeds a stream through the logging client as a job would. An afileId of 0 skips the opening
// command, and logs may be 0 to send that command alone.
void ArchiveJobFixture::WriteStream(const std::string& stream, uint32_t afileId, int logs,
                                  long long jobId) {
  I2::IdxLoggingClient writer;
  ASSERT_FALSE(writer
                   .InitializeParams(jobId, 0, stream, "", 0, 2, 1, 0, "", ClientName(), "bs",
                                     true, true, nullptr, false, false)
                   .IsError());
  if (afileId != 0) {
    Indexing::IdxAfileInfo info;
    info.setint64(3, 3, afileId, Indexing::IdxAfileInfo::kTag, 0x8e6b06);
    Indexing::IdxCommand open;
    open.setint64(1, 1, 3, Indexing::IdxCommand::kTag, 0xb25794);
    open.setObjectAccessor(info, 4, 4, Indexing::IdxCommand::kTag, 0x11bfab);
    ASSERT_FALSE(writer.GotCommand(open).IsError());
  }
  for (int i = 0; i < logs; ++i) {
    IdxMetadata::IdxDbInfo db;
    constexpr uint32_t kDb = IdxMetadata::IdxDbInfo::kTag;
    // The database alternates with the index, so three logs go to db1, db2 and db1.
    db.setstring(1, 1, i % 2 == 0 ? "db1" : "db2", kDb, 0x74597c);
    db.setstring(2, 5, "node1", kDb, 0xb81ac0);
    db.setstring(3, 9, "1", kDb, 0xa582d8);
    Indexing::IdxCommand command;
    command.setint64(1, 1, 1, Indexing::IdxCommand::kTag, 0xb25794);
    command.setObjectAccessor(db, 3, 3, Indexing::IdxCommand::kTag, 0x2c764c);
    ASSERT_FALSE(writer.GotCommand(command).IsError());
    // Pushed inside the loop, so each log is handed on before the next command is sent.
    ASSERT_FALSE(writer.PushAllOpenLogsForPlayback().IsError());
  }
}

}  // namespace archivetest
