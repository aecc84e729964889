// The chaos run's check that no temporary is left, and what it excuses:
// only what a file road's last job left in its sweep paths when a kill cut
// it and no job ran there after it; and whose a leftover is: one of a
// simulated index server's own forms in its machine's folder is the
// world's, named apart, never the system's breach.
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
    // mkdtemp writes the chosen name over the X's in place, so root_ is taken from pattern after
    // the call and stays empty if it fails.
    std::string pattern = (fs::temp_directory_path() / "lm-temporaries-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code err;
    fs::remove_all(root_, err);
  }
  static void Put(const fs::path& site, const std::string& relative) {
    // Folders first: an ofstream creates no missing parents and would fail without a sign. The
    // unnamed stream closes at the end of its statement, so the file is complete before the check
    // looks at it.
    fs::create_directories((site / relative).parent_path());
    std::ofstream(site / relative) << "x";
  }
  static std::vector<std::string> SweepPaths(const fs::path& site) {
    // The two paths end alike and differ in their first folder. A leftover directly in either can
    // be excused; one a level deeper or higher cannot.
    return {(site / "sql1/TX_APP_DUMPS/SQL1").string(),
            (site / "sql2/TX_APP_DUMPS/SQL1").string()};
  }
  // A job the host took taken times, its last run cut or not.
  static chaos::FileJobRun Job(uint64_t id, int taken, bool lastCut) {
    // A taken of 0 gives a job that is neither cut nor completed. Job(8, 3, true) is three runs
    // with the last one cut; Job(8, 2, false) is two runs with the last one completed.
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
  // In the row with a job the host never took, job 9 has taken 0, so job 8 is still the last that
  // ran and its leftover is excused. With taken 1 for job 9 the same leftover is a breach.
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
  // A numbered site per row keeps one row's leftover out of the next row's verdict, since both
  // share root_.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path site = root_ / std::to_string(++n);
    Put(site, row.temporary);
    // A finished file beside the temporary: the breach has to name the temporary alone, or be
    // empty, so this one must not be taken for a leftover.
    Put(site, "sql2/TX_APP_DUMPS/SQL1/collecttot2.txf");
    std::vector<chaos::LeftToNextJob> left;
    // When LeftByLastJob yields no value, left stays empty and nothing is excused.
    if (auto job = chaos::LeftByLastJob(row.jobs, SweepPaths(site))) left.push_back(*job);
    const chaos::Verdict verdict = chaos::NoTemporariesLeft(site.string(), left, {});
    const std::string path = (site / row.temporary).string();
    if (row.excused) {
      EXPECT_EQ(verdict.breach, "");
      EXPECT_NE(verdict.note.find(path + " of job 8"), std::string::npos) << verdict.note;
    } else {
      // Compared whole, so a second offender in the site would fail the row too.
      EXPECT_EQ(verdict.breach, path);
      EXPECT_EQ(verdict.note, "");
    }
  }
}

TEST_F(TemporariesLeftTest, AnIndexServersOwnLeftoverIsTheWorldsAndASystemsOneStillBreaches) {
  const std::string db = "machines/lm2/IndexCache/IdxDb/1/bs1/db1/";
  // Small parts of a name decide the owner: .dbInfo.4242.tmp is laid to the index server,
  // .dbInfo.4242.7.tmp, with its second number, to the system. The folder counts as well: the
  // request's temporary one level above IndexServer is a breach.
  const struct {
    std::string what;
    std::string temporary;
    std::string peer;  // empty: the system's
  } rows[] = {
      {"its kept rebuild request cut by a kill",
       "machines/lm2/IndexServer/.rebuild-request.xml.part", "lm2 index server"},
      {"on the other machine", "machines/lm1/IndexServer/.rebuild-request.xml.part",
       "lm1 index server"},
      {"a database's properties it wrote", db + ".dbInfo.4242.tmp", "lm2 index server"},
      {"a played file it placed, hidden", db + "101/db1/s1/.JobCommit.xml.4242.tmp",
       "lm2 index server"},
      {"the log manager's properties", db + ".dbInfo.4242.7.tmp", ""},
      {"another write in its folder", "machines/lm2/IndexServer/.live.log.part", ""},
      {"its request's form outside its folder", "machines/lm2/.rebuild-request.xml.part", ""},
      {"its request's form in a sweep path", "sql2/TX_APP_DUMPS/SQL1/.rebuild-request.xml.part",
       ""},
      {"in the log manager's cache", "machines/lm2/IndexCache/JobLogs/.JobCommit.xml.4242.tmp",
       ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path site = root_ / std::to_string(++n);
    Put(site, row.temporary);
    Put(site, "machines/lm2/IndexServer/rebuild-request.xml");
    std::vector<chaos::PeerTemporaries> peers;
    // Both machines' peers are passed for each row, so the check has to find the owner by folder,
    // and the note must name the machine that holds the leftover.
    for (const char* machine : {"lm1", "lm2"}) {
      peers.push_back(chaos::IndexServerTemporaries(std::string(machine) + " index server",
                                                    (site / "machines" / machine).string()));
    }
    const chaos::Verdict verdict = chaos::NoTemporariesLeft(site.string(), {}, peers);
    const std::string path = (site / row.temporary).string();
    if (row.peer.empty()) {
      EXPECT_EQ(verdict.breach, path);
      EXPECT_EQ(verdict.note, "");
    } else {
      EXPECT_EQ(verdict.breach, "");
      EXPECT_EQ(verdict.note, "left by a simulated peer, the world's fault and not the system's: " +
                                  path + " of " + row.peer);
    }
  }
}

}  // namespace
