// The agents' ".xml" files through whole jobs, on a plain folder and on a
// FUSE mount (where only bytes prove):
// - a MySQL folder backed up while young keeps its ".xml" until it is old;
//   then a job's walk removes the ".xml" (it gives no line) and the folder,
//   the ".xml" proven by the bytes that walk read; a read of the proof that
//   fails or sees a write keeps it for that job, and a later job removes it;
//   an old folder a cut cleanup left with its ".xml" alone goes at once; a
//   folder holding anything more stays;
// - an Oracle folder's ".xml" rewritten with other metadata after the scan
//   stays at the cleanup (its folder with it), and its new metadata reaches
//   media at the next job, which removes it.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "job_driver_fixture.h"
#include "testsupport/rename_flags_os.h"

namespace filebackuptest {
namespace {

constexpr int64_t kHour = 3600;

// What happens at the first read of a file in a holding folder (the proof's
// read of a file being removed).
enum class AtProofRead { kNothing, kFails, kWritten };

// A FUSE mount (its file system says so), whose next proof's read may fail
// with EIO or see the file rewritten (its size kept) after its first chunk.
class FuseShareOs : public testsupport::RenameFlagsOs {
 public:
  FuseShareOs() : RenameFlagsOs(false) {}
  AtProofRead atRead = AtProofRead::kNothing;

  int Fstatfs(int fd, struct statfs* st) override {
    const int rc = FXPosixOs::Fstatfs(fd, st);
    if (rc == 0) st->f_type = FUSE_SUPER_MAGIC;
    return rc;
  }
  ssize_t Read(int fd, void* buffer, size_t len) override {
    const std::string path = atRead == AtProofRead::kNothing ? "" : PathOf(fd);
    const bool held = path.find("/.collecttot_held_") != std::string::npos;
    if (held && atRead == AtProofRead::kFails) {
      atRead = AtProofRead::kNothing;
      errno = EIO;
      return -1;
    }
    const ssize_t got = FXPosixOs::Read(fd, buffer, len);
    if (held && atRead == AtProofRead::kWritten && got > 0) {
      atRead = AtProofRead::kNothing;
      const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const bool rewritten = writer >= 0 && ::pwrite(writer, "W", 1, 0) == 1;
      if (writer >= 0) ::close(writer);
      if (!rewritten) std::abort();
    }
    return got;
  }

 private:
  static std::string PathOf(int fd) {
    char buffer[4096];
    const ssize_t got =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }
};

// Where the sweep path is, and what a job there meets.
struct Place {
  const char* name;
  bool fuse;
  AtProofRead atRead;  // at the job where the young folder is old
};

class AgentMetadataJobTest : public JobDriverTest {
 protected:
  // <sweep>/<age seconds before now>.
  std::string Folder(int64_t age) const { return sweep_ + "/" + std::to_string(kNow - age); }
  // Runs a job of appType to its end on place (the proof's read meeting
  // atRead), as the job manager's record of it anew.
  void RunJob(const Place& place, int appType, AtProofRead atRead = AtProofRead::kNothing,
              const std::function<void()>& beforeCleanup = nullptr) {
    RecordJob();
    auto job = NewJob("", appType);
    job->beforeCleanup = beforeCleanup;
    FuseShareOs os;
    os.atRead = atRead;
    CZuError result;
    if (place.fuse) {
      FXOsOverride seam(os);
      result = job->DoArchive();
    } else {
      result = job->DoArchive();
    }
    EXPECT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(os.atRead, AtProofRead::kNothing) << "the proof's read met what it was to meet";
  }
  // The calendar hours after the fixture's.
  void CalendarAhead(int64_t hours) {
    clock_.SetWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(kNow + hours * kHour)));
  }
  void Again() {
    CalendarAhead(0);
    Reset();
  }
};

const Place kPlaces[] = {
    {"a plain folder", false, AtProofRead::kNothing},
    {"a FUSE mount", true, AtProofRead::kNothing},
    {"a FUSE mount whose proof's read fails once", true, AtProofRead::kFails},
    {"a FUSE mount whose proof's read sees a write", true, AtProofRead::kWritten},
};

TEST_F(AgentMetadataJobTest, AMySqlFolderBackedUpWhileYoungGoesWholeOnceOld) {
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.name);
    // Y: the agent's folder of ten minutes; C: an old folder a cut cleanup
    // left with its ".xml" alone; N: an old one holding a link as well.
    const std::string young = Folder(600);
    const std::string cut = Folder(9000);
    const std::string more = Folder(8500);
    MakeFile(young + "/y.sql", "dump y", kWritten);
    MakeFile(young + "/y.xml", "<y/>", kWritten);
    MakeFile(cut + "/c.xml", "<c/>", kWritten);
    MakeFile(more + "/n.xml", "<n/>", kWritten);
    ASSERT_EQ(::symlink(sweep_.c_str(), (more + "/z").c_str()), 0);
    LogWriterTap tap;
    RunJob(place, 104);
    EXPECT_TRUE(OnMedia(young + "/y.sql", "dump y"));
    EXPECT_FALSE(There(young + "/y.sql"));
    EXPECT_TRUE(There(young + "/y.xml")) << "a young folder keeps its metadata";
    EXPECT_FALSE(There(cut)) << "a folder left with its .xml alone goes";
    EXPECT_FALSE(There(old_));

    CalendarAhead(3);
    RunJob(place, 104, place.atRead);
    const bool kept = place.atRead != AtProofRead::kNothing;
    EXPECT_EQ(There(young), kept) << "once old, its .xml and the folder go";
    EXPECT_EQ(tap.Count("Keeping metadata file [" + young +
                        "/y.xml] for now: it was written while it was read"),
              place.atRead == AtProofRead::kWritten ? 1u : 0u);
    EXPECT_EQ(tap.Count("Unable to delete the metadata file [" + young + "/y.xml]"),
              place.atRead == AtProofRead::kFails ? 1u : 0u);
    CalendarAhead(6);
    RunJob(place, 104);
    EXPECT_FALSE(There(young)) << "a later job removes what the last one kept";
    EXPECT_TRUE(There(more + "/n.xml")) << "a folder holding more keeps its metadata";
    EXPECT_EQ(tap.Count("Keeping the metadata files of [" + more + "]: the folder holds [z] as well"),
              3u);
    EXPECT_EQ(tap.Count("Unable to delete the dump"), 0u);
    Again();
  }
}

TEST_F(AgentMetadataJobTest, AnOracleXmlRewrittenAfterTheScanStaysUntilItsMetadataIsOnMedia) {
  for (const Place& place : {kPlaces[0], kPlaces[1]}) {
    SCOPED_TRACE(place.name);
    const std::string folder = Folder(9000);
    const std::string xml = folder + "/e.xml";
    MakeFile(folder + "/p.bkp", "piece", kWritten);
    MakeFile(xml, OracleMetadata(1, "scnE"), kWritten);
    const size_t scanned = MetadataLinesOnMedia("scnE");
    const size_t rewritten = MetadataLinesOnMedia("scnF");
    LogWriterTap tap;
    RunJob(place, 22, AtProofRead::kNothing,
           [&] { MakeFile(xml, OracleMetadata(2, "scnF"), kWritten); });
    EXPECT_EQ(MetadataLinesOnMedia("scnE"), scanned + 1);
    EXPECT_FALSE(There(folder + "/p.bkp"));
    EXPECT_EQ(Slurp(xml), OracleMetadata(2, "scnF")) << "its new metadata is on no media yet";
    EXPECT_EQ(tap.Count("Keeping [" + xml + "]: it is not the file that was backed up"), 1u);

    RunJob(place, 22);
    EXPECT_EQ(MetadataLinesOnMedia("scnF"), rewritten + 1) << "the next job brings it to media";
    EXPECT_FALSE(There(folder)) << "and then removes it";
    Again();
  }
}

}  // namespace
}  // namespace filebackuptest
