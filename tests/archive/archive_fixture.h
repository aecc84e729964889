// ArchiveJobFixture: a site with an index cache, archive groups and one job
// the job manager runs (kJob, with its token), and verbs to register job
// clients and read what the job manager recorded. Tests run one at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jobclient/bkp_job_client.h"
#include "jobclient/job_ctrl_client.h"
#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"

namespace archivetest {

constexpr long long kJob = 880;
constexpr const char kToken[] = "token-880";

class ArchiveJobFixture : public testsupport::SiteFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates job jobId (kToken) and registers the clients asked for.
  void RegisterClients(long long jobId, bool backup = true, bool control = true);
  // "kind detail" of the job's journal entries, oldest first.
  std::vector<std::string> Journal(long long jobId = kJob);
  SiteManagedJob Job(long long jobId = kJob);
  // The archive job's own log and the process log, one after the other.
  std::string ArchiveLog() const;
  void CreateJob(long long jobId, const std::string& token);
  // Writes a stream of jobId: logs over db1 and db2, written for archive
  // file afileId (none when 0).
  void WriteStream(const std::string& stream, uint32_t afileId, int logs, long long jobId = kJob);

  std::shared_ptr<SiteStore> store_;
  std::unique_ptr<TXBkpJobClient> backupClient_;
  std::unique_ptr<TXJobCtrlClient> controlClient_;
  std::string cache_;
};

}  // namespace archivetest
