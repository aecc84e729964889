// The completeness check of a job's log directory, on directories laid out
// as the collect walk writes them: database folders with their job-commit
// file, and the logs each listed component must hold.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "indexutils/log_dir_consistency.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_ids.h"

namespace indexutils_test {
namespace {

// Lays out job log directories on disk and checks which ones the completeness check accepts and
// which errno it gives for the others. A Component holds both what the job-commit file claims and
// what is really written, so a gap between the two makes a directory incomplete. WriteDatabase
// turns such components into folders, logs and one job-commit file. The test runs a table of
// layouts through it and clears the tree before each case.
struct Component {
  std::string stream, second, component;
  int64_t listed;  // n in the job-commit file
  int written;     // logs present on disk
};

// The members are public because the case lambdas reach them through a reference to this class,
// which the derived test class could not do if they were protected.
class LogDirConsistencyTest : public CacheFixture {
 public:
  std::string JobDir() const { return CacheRoot() + "/JobLogs/2/bs1/41"; }

  void WriteDatabase(const std::string& db, const std::vector<Component>& components) {
    const std::string dbDir = JobDir() + "/" + db;
    ASSERT_FALSE(CZuDirectory::Create(dbDir, true).IsError());
    constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
    std::vector<WQMessageBase> counts;
    for (const Component& c : components) {
      const std::string dir = dbDir + "/" + c.stream + "/" + c.second + "/" + c.component;
      ASSERT_FALSE(CZuDirectory::Create(dir, true).IsError());
      // Logs are numbered from 1, so 2 written of 3 listed leaves out the last one, number 3.
      for (int n = 1; n <= c.written; ++n) WriteFile(dir + "/" + I2::Utils::makeLogfileName(n), "log");
      Indexing::StreamFilesCount count;
      count.setstring(1, 1, c.stream, kCountTag, 0xbf78bb);
      count.setstring(2, 5, c.second, kCountTag, 0x532ea0);
      count.setstring(3, 9, c.component, kCountTag, 0x3bdaf8);
      // The listed count goes into the job-commit file unchecked against c.written; that is how a
      // case describes a missing log.
      count.setint64(4, 13, c.listed, kCountTag, 0x66291);
      counts.push_back(count);
    }
    Indexing::JobCommit commit;
    commit.setlistobject(1, 1, &counts, Indexing::JobCommit::kTag, 0x236ce4);
    CZuFile file;
    ASSERT_FALSE(file.Open(dbDir + "/" + I2::JOB_COMMIT_FILE, 0x242, 0707).IsError());
    ASSERT_TRUE(commit.dumpXmlToFile(&file));
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    CZuFile file;
    ASSERT_FALSE(file.Open(path, "w").IsError());
    ASSERT_FALSE(file.Write(text.data(), text.size(), nullptr).IsError());
  }
};

TEST_F(LogDirConsistencyTest, CompleteOnlyWhenEveryListedLogOfEveryDatabaseIsThere) {
  struct Case {
    const char* what;
    std::function<void(LogDirConsistencyTest&)> lay;
    int errNo;  // 0: complete
  };
  const Component full{"s1", "c2", "c3", 3, 3};
  // ENOENT stands for something absent: a directory, a log or the job-commit file. EINVAL stands
  // for a job-commit file that is present but unusable: it does not parse, names a component
  // through "..", or lists none.
  const Case cases[] = {
      {"two complete databases", [&](auto& t) {
         t.WriteDatabase("dbA", {full, {"s2", "c2", "c3", 1, 1}});
         t.WriteDatabase("dbB", {full});
         // A plain file beside the database folders must not be taken for a database.
         WriteFile(t.JobDir() + "/collect_file.txt", "list\n");
       }, 0},
      {"no job log directory", [](auto&) {}, ENOENT},
      {"no database folder", [](auto& t) { ASSERT_FALSE(CZuDirectory::Create(t.JobDir(), true).IsError()); }, ENOENT},
      {"a log missing", [](auto& t) { t.WriteDatabase("dbA", {{"s1", "c2", "c3", 3, 2}}); }, ENOENT},
      {"one database incomplete", [&](auto& t) {
         t.WriteDatabase("dbA", {full});
         // With 2 logs listed and 0 written here, the complete dbA does not save the job.
         t.WriteDatabase("dbB", {{"s1", "c2", "c3", 2, 0}});
       }, ENOENT},
      {"no job-commit file", [](auto& t) {
         ASSERT_FALSE(CZuDirectory::Create(t.JobDir() + "/dbA/s1", true).IsError());
       }, ENOENT},
      {"job-commit file unreadable", [](auto& t) {
         ASSERT_FALSE(CZuDirectory::Create(t.JobDir() + "/dbA", true).IsError());
         WriteFile(t.JobDir() + "/dbA/" + I2::JOB_COMMIT_FILE, "<not xml");
       }, EINVAL},
      {"component outside its database", [](auto& t) { t.WriteDatabase("dbA", {{"..", "c2", "c3", 1, 0}}); }, EINVAL},
      {"no component listed", [](auto& t) { t.WriteDatabase("dbA", {}); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case without a job log directory leaves nothing behind, so this removal must also
    // succeed when the folder is absent.
    ASSERT_FALSE(CZuDirectory::Remove(CacheRoot() + "/JobLogs", true, true).IsError());
    // A fatal assertion inside lay leaves only the function it stands in; the check below still
    // runs on the half-made layout.
    c.lay(*this);
    CZuError result = I2::Utils::isLogDirConsistent(JobDir(), "bs1", 1700000000);
    if (c.errNo == 0) {
      EXPECT_FALSE(result.IsError()) << result.AsString();
    } else {
      ASSERT_TRUE(result.IsError());
      EXPECT_EQ(FXErrorUtil::GetErrNo(result), c.errNo) << result.AsString();
    }
  }
}

}  // namespace
}  // namespace indexutils_test
