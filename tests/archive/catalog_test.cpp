// The catalog archive file and the catalog-job commit, through the real
// site store (archive manager, job manager, stored procedures).
#include <memory>
#include <string>
#include <vector>

#include "archive/catalog_archive_file.h"
#include "archive/catalog_job_commit.h"
#include "archive_fixture.h"
#include "messages/message_classes.h"

namespace {

using archivetest::ArchiveJobFixture;
using archivetest::kJob;

// Each test drives the object under test through its public calls, then reads the effect back from
// the store instead of asking the object. Request builds the message that the commit object works
// from, Marks filters a source job's journal for what a commit left there, and Record fetches the
// stored row of an archive file. Objects live in inner blocks because part of the behaviour
// happens at destruction, so the checks after a closing brace see the final state.
constexpr uint32_t kParam = JobManager::ArchiveIndexParam::kTag;

class CatalogTest : public ArchiveJobFixture {
 protected:
  SiteArchiveFile Record(uint64_t afileId) {
    bool found = false;
    SiteArchiveFile file;
    EXPECT_FALSE(store_->GetArchiveFile(afileId, found, file).IsError());
    EXPECT_TRUE(found);
    return file;
  }

  static JobManager::ArchiveIndexParam Request(int64_t idxAppType, int64_t snap) {
    JobManager::ArchiveIndexParam request;
    request.initialize();
    // Bit 32 is set as well as the low part: the marks are expected to say installation=5, so
    // passing on the whole value 4294967301 would show up as a mismatch.
    request.setint64(1, 1, 0x100000005LL, kParam, 0xabf829);  // low 32 bits: 5
    request.setint64(2, 2, kJob, kParam, 0x9a9b8);
    request.setint64(24, 36, snap, kParam, 0x96d22c);
    request.setint64(21, 33, idxAppType, kParam, 0x4de77e);
    return request;
  }

  // The "cataloged" marks of job id.
  std::vector<std::string> Marks(long long id) {
    std::vector<std::string> marks;
    for (const std::string& line : Journal(id)) {
      // A search from position 0 with rfind can only match at the very start, so this is a prefix
      // test and lines that mention the text further on are left out.
      if (line.rfind("mark cataloged", 0) == 0) marks.push_back(line);
    }
    return marks;
  }
};

TEST_F(CatalogTest, CatalogArchiveFileGoesToTheApplicationsGroupOfInstallationTwo) {
  RegisterClients(kJob);
  uint64_t afileId = 0;
  {
    ArchiveIndexCatalogArchiveFile catalog(controlClient_.get(), false, "client1");
    // Installation 0 is looked up as 2, which has the site's group 7.
    ASSERT_EQ(catalog.AllocateArchiveFile(33, 12, 0), 0);
    afileId = catalog.GetArchiveFileId();
  }
  // The object is gone (as right after the job says it will be marked as
  // cataloged): the archive file keeps its state.
  const SiteArchiveFile record = Record(afileId);
  EXPECT_EQ(record.name, "IdxLogs_V1");
  EXPECT_EQ(record.jobId, kJob);
  EXPECT_EQ(record.backupLevel, 64);
  EXPECT_EQ(record.dataType, 9);
  EXPECT_EQ(record.appType, 33);
  EXPECT_EQ(record.appId, 12u);
  EXPECT_EQ(record.groupNumber, 7u);
  EXPECT_EQ(record.copyId, 3u);
  EXPECT_EQ(record.hubgroupId, 2u);
  // The test makes no closing call of its own, so this state has to be reached by the allocation
  // or when the object leaves its block.
  EXPECT_EQ(record.state, "closed");

  // Installation 4 has no archive group: the lookup's code, nothing allocated.
  ArchiveIndexCatalogArchiveFile orphan(controlClient_.get(), false, "client1");
  EXPECT_EQ(orphan.AllocateArchiveFile(33, 12, 4), 2);
  EXPECT_EQ(orphan.GetArchiveFileId(), 0u);
  EXPECT_EQ(orphan.State(), "none");
}

TEST_F(CatalogTest, CommitIsSentAtMostOnceAndOnlyWhenRequired) {
  constexpr long long kSource = 77;
  // The source job has to exist first, since the marks are read from its journal and a commit for
  // an unknown job returns false.
  CreateJob(kSource, "t77");
  struct Case {
    const char* name;
    int64_t idxAppType;
    int64_t snap;
    unsigned long source;
    std::vector<std::string> marks;
  };
  const Case cases[] = {
      {"no source job", 200107, 0, 0, {}},
      {"file view of a snapshot", 200108, 1, kSource, {}},
      {"snapshot", 200107, 1, kSource,
       {"mark cataloged commit=1 by-job=880 installation=5 snap=1"}},
      {"plain", 200107, 0, kSource, {"mark cataloged commit=1 by-job=880 installation=5 snap=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one source job whose journal keeps growing, so each compares only what it
    // added: "plain" starts with one mark left by "snapshot" and checks the second.
    const size_t before = Marks(kSource).size();
    {
      JobManager::ArchiveIndexParam request = Request(c.idxAppType, c.snap);
      CommitCatalogJobIfRequired commit(request, c.source);
      // True does not mean that something was sent: the first two cases expect it together with an
      // empty list of marks.
      EXPECT_TRUE(commit.commit(true));
      EXPECT_TRUE(commit.commit(true));  // sent once
    }
    const std::vector<std::string> marks = Marks(kSource);
    EXPECT_EQ(std::vector<std::string>(marks.begin() + static_cast<long>(before), marks.end()),
              c.marks);
  }
}

TEST_F(CatalogTest, AFailedCommitIsNotRetriedAndTheDestructorSendsFalse) {
  constexpr long long kUnknown = 78;
  {
    JobManager::ArchiveIndexParam request = Request(200107, 0);
    CommitCatalogJobIfRequired commit(request, kUnknown);
    EXPECT_FALSE(commit.commit(true));  // the job manager does not know 78
    // From here on a retry could succeed, so the empty journal after the block shows that neither
    // the second call nor the destructor sends anything once an attempt has failed.
    CreateJob(kUnknown, "t78");
    EXPECT_TRUE(commit.commit(true));  // not sent again
  }
  EXPECT_TRUE(Marks(kUnknown).empty());

  {
    JobManager::ArchiveIndexParam request = Request(200107, 0);
    CommitCatalogJobIfRequired never(request, kUnknown);
  }
  EXPECT_EQ(Marks(kUnknown),
            (std::vector<std::string>{"mark cataloged commit=0 by-job=880 installation=5 snap=0"}));

  {
    JobManager::ArchiveIndexParam request = Request(200107, 0);
    CommitCatalogJobIfRequired skipped(request, kUnknown);
    skipped.skipCommit();
  }
  // The single mark is the one left by the block before, so skipCommit has kept the destructor
  // from adding another.
  EXPECT_EQ(Marks(kUnknown).size(), 1u);
}

}  // namespace
