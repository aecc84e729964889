// The chaos run's check that no temporary is left, and what it excuses:
// only what a file road's last job left in its sweep paths when a kill cut
// it and no job ran there after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temporaries_invariants.h"

namespace {

namespace fs = std::filesystem;

class TemporariesLeftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lm-temporaries-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code err;
    fs::remove_all(root_, err);
  }
  static void Put(const fs::path& site, const std::string& relative) {
    fs::create_directories((site / relative).parent_path());
    std::ofstream(site / relative) << "x";
  }
  static std::vector<std::string> SweepPaths(const fs::path& site) {
    return {(site / "sql1/TX_APP_DUMPS/SQL1").string(),
            (site / "sql2/TX_APP_DUMPS/SQL1").string()};
  }
  // A job the host took taken times, its last run cut or not.
  static chaos::FileJobRun Job(uint64_t id, int taken, bool lastCut) {
    chaos::FileJobRun run;
    run.jobId = id;
    run.submissions = taken;
    run.taken = taken;
    run.cut = lastCut ? 1 : 0;
    run.lastCut = lastCut;
    run.completed = !lastCut && taken > 0;
    return run;
  }
  fs::path root_;
};

TEST_F(TemporariesLeftTest, OnlyTheCollectTemporaryOfACutLastJobIsExcused) {
  const std::string sql1 = "sql1/TX_APP_DUMPS/SQL1/";
  const std::string sql2 = "sql2/TX_APP_DUMPS/SQL1/";
  const std::string collectTemp = sql2 + ".collecttot2.txf.part";
  const struct {
    std::string what;
    std::vector<chaos::FileJobRun> jobs;
    std::string temporary;
    bool excused;
  } rows[] = {
      {"the last job cut", {Job(7, 1, false), Job(8, 3, true)}, collectTemp, true},
      {"its copy's temporary", {Job(8, 3, true)}, sql1 + ".collecttot1_8.txf.4242.part", true},
      {"a collect writer's temporary", {Job(8, 3, true)}, sql1 + ".collecttot1.txf.tmp", true},
      {"the cut job, then one the host never took", {Job(8, 1, true), Job(9, 0, false)},
       collectTemp, true},
      {"a later job ran", {Job(8, 1, true), Job(9, 1, false)}, collectTemp, false},
      {"the cut job ran again to its end", {Job(8, 2, false)}, collectTemp, false},
      {"no job cut", {Job(7, 1, false)}, collectTemp, false},
      {"no job", {}, collectTemp, false},
      {"below the sweep path", {Job(8, 1, true)}, sql2 + "meta/.collecttot2.txf.part", false},
      {"outside the sweep paths", {Job(8, 1, true)}, "sql2/TX_APP_DUMPS/.collecttot2.txf.part",
       false},
      {"not a job file's", {Job(8, 1, true)}, sql2 + ".loginfo.db.part", false},
      {"a collect file's, not hidden", {Job(8, 1, true)}, sql2 + "collecttot2.txf.part", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path site = root_ / std::to_string(++n);
    Put(site, row.temporary);
    Put(site, "sql2/TX_APP_DUMPS/SQL1/collecttot2.txf");
    std::vector<chaos::LeftToNextJob> left;
    if (auto job = chaos::LeftByLastJob(row.jobs, SweepPaths(site))) left.push_back(*job);
    const chaos::Verdict verdict = chaos::NoTemporariesLeft(site.string(), left);
    const std::string path = (site / row.temporary).string();
    if (row.excused) {
      EXPECT_EQ(verdict.breach, "");
      EXPECT_NE(verdict.note.find(path + " of job 8"), std::string::npos) << verdict.note;
    } else {
      EXPECT_EQ(verdict.breach, path);
      EXPECT_EQ(verdict.note, "");
    }
  }
}

}  // namespace
