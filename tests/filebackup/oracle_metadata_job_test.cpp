// An Oracle job's agent metadata through the whole job: a metadata-only
// folder keeps its ".xml" until the collect file holding its line is on
// media, so that a job whose first backup failed still brings the metadata
// line and its SCN texts to media and to the job manager; the cleanup then
// deletes the ".xml" only while it is the file the scan read; a young folder
// inside an old one keeps its metadata.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../foundation/faulty_os.h"
#include "job_driver_fixture.h"
#include "foundation/path.h"

namespace filebackuptest {
namespace {

class OracleMetadataJobTest : public JobDriverTest {
 protected:
  // Beside the fixture's old folder of dumps: M, an old folder of nothing
  // but metadata with the largest key; C, an old folder holding the young
  // folder Y (its metadata and a ".tmp") and a link, which gives no line;
  // D, an old folder of one piece.
  void MakeTree() {
    metadataOnly_ = sweep_ + "/" + std::to_string(kNow - 9000);
    young_ = sweep_ + "/" + std::to_string(kNow - 8000) + "/" + std::to_string(kNow - 60);
    MakeFile(metadataOnly_ + "/m.xml", OracleMetadata(900, "scnM"), kWritten);
    MakeFile(young_ + "/m.xml", OracleMetadata(5, "scnY"), kWritten);
    MakeFile(young_ + "/x.tmp", "being written", kWritten);
    ASSERT_EQ(::symlink(sweep_.c_str(), (CZuPath::GetParent(young_) + "/z").c_str()), 0);
    MakeFile(sweep_ + "/" + std::to_string(kNow - 7500) + "/d.bkp", "piece", kWritten);
  }

  std::string metadataOnly_;
  std::string young_;
  FaultyOs faultyOs_;
};

TEST_F(OracleMetadataJobTest, MetadataLeavesOnlyOnceOnMediaAndUnchanged) {
  struct Row {
    const char* name;
    std::string failingSlot;     // the first run's failing phase slot
    std::string renameFailsTo;   // or the OS fails the first run's backup
    std::string restart;         // the second run's restart string ("" no first run)
    bool replacedBeforeCleanup;  // M's ".xml" renamed over by other bytes of its size and time
  };
  const Row rows[] = {
      {"the first run stopped before its backup", "backup", "", "phase_2", false},
      {"the first run's archive file not closed", "", ".tar", "phase_2", false},
      {"the first run cut off before its cleanup", "cleanup", "", "phase_5", false},
      {"replaced after the backup by other bytes, its time kept: it stays", "", "", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakeTree();
    const std::string xml = metadataOnly_ + "/m.xml";
    const size_t blobs = Journal("xml-blob").size();
    const size_t lines = MetadataLinesOnMedia("scnM");
    if (!row.restart.empty()) {
      auto first = NewJob("", 22);
      first->failing = row.failingSlot;
      faultyOs_.renameFailsTo = row.renameFailsTo;
      {
        FXOsOverride os(faultyOs_);
        EXPECT_TRUE(first->DoArchive().IsError());
      }
      faultyOs_.renameFailsTo.clear();
      EXPECT_TRUE(There(xml)) << "kept while no cleanup ran after its line reached media";
      EXPECT_EQ(MetadataLinesOnMedia("scnM"), lines + (row.failingSlot == "cleanup" ? 1 : 0));
      RecordJob();
    }
    auto job = NewJob(row.restart, 22);
    if (row.replacedBeforeCleanup) {
      job->beforeCleanup = [&] {
        std::string bytes = Slurp(xml);
        bytes.back() = bytes.back() == ' ' ? '\n' : ' ';
        MakeFile(xml + ".new", bytes);
        std::filesystem::last_write_time(xml + ".new", std::filesystem::last_write_time(xml));
        std::filesystem::rename(xml + ".new", xml);
      };
    }
    LogWriterTap tap;
    CZuError result = job->DoArchive();
    ASSERT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(MetadataLinesOnMedia("scnM"), lines + 1);
    std::vector<std::string> added = Journal("xml-blob");
    added.erase(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(blobs));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(added[0].find("scnM"), std::string::npos) << added[0];
    EXPECT_EQ(There(xml), row.replacedBeforeCleanup);
    EXPECT_EQ(There(metadataOnly_), row.replacedBeforeCleanup);
    EXPECT_EQ(tap.Count("Keeping metadata file [" + xml + "]: changed after its backup"),
              row.replacedBeforeCleanup ? 1u : 0u);
    EXPECT_TRUE(There(young_ + "/m.xml")) << "a young folder keeps its metadata";
    EXPECT_TRUE(There(young_ + "/x.tmp"));
    EXPECT_FALSE(There(old_));
    EXPECT_FALSE(There(sweep_ + "/" + std::to_string(kNow - 7500)));
    Reset();
  }
}

}  // namespace
}  // namespace filebackuptest
