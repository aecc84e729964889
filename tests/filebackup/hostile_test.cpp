// Hostile dump folders: whatever an agent (or anyone who can write there)
// leaves, nothing outside the sweep path reaches a collect file or changes,
// and the scan never blocks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "filebackup_fixture.h"
#include "runtime/log_writer.h"
#include "testsupport/wait_until.h"

namespace filebackuptest {
namespace {

// Each test plants entries in Folder(), runs a scan through Generate() and compares the collect
// file with what may be listed. The "outside" tree is a sibling of the mount path, so its files
// can only be reached through a link or a path that climbs out.
class HostileTest : public FileBackupTest {
 protected:
  void SetUp() override {
    FileBackupTest::SetUp();
    MakeFile(Outside("secret.txt"), "outside secret");
    MakeFile(Outside("folder/inner.dmp"), "outside dump");
    MakeFile(Outside("meta.xml"), "<outside-secret-metadata/>");
  }
  std::string Sweep() const { return SweepPath(At("mnt/m")); }
  std::string Outside(const std::string& name) const { return At("outside/") + name; }
  // The name is a timestamp 9000 before kNow, and the same number comes back as the second field
  // of the restart information.
  std::string Folder() const { return Sweep() + "/" + std::to_string(kNow - 9000); }
  // The job's scan of the sweep path: its result; the collect file's text.
  CZuError Generate(TestJob& job, std::string& text) {
    // The sweep path is passed in directly, so the job does not work it out from its mount paths
    // as DoScan does. The text is read even after an error, so callers check the result first.
    CZuError err = job.GenerateCollectFileForMountPaths({Sweep()}, kJob);
    text = Slurp(Sweep() + "/collecttot1.txf");
    return err;
  }
  void ExpectOutsideUnchanged() {
    EXPECT_EQ(Slurp(Outside("secret.txt")), "outside secret");
    EXPECT_EQ(Slurp(Outside("folder/inner.dmp")), "outside dump");
    EXPECT_EQ(Slurp(Outside("meta.xml")), "<outside-secret-metadata/>");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(At("outside")))
      ++entries;
    // The four entries are secret.txt, folder, folder/inner.dmp and meta.xml. The count catches a
    // file added or removed next to them, which the content checks would miss.
    EXPECT_EQ(entries, 4u);
  }
};

TEST_F(HostileTest, LinksFifosAndMetadataOutsideAreNeverFollowedOrRead) {
  MakeFile(Folder() + "/real.dmp", "ok");
  std::filesystem::create_directory_symlink(At("outside/folder"), Folder() + "/dirlink");
  std::filesystem::create_symlink(Outside("secret.txt"), Folder() + "/filelink.dmp");
  // Opening a FIFO for reading blocks until a writer opens it. No writer ever comes here, so a
  // scan that opened either pipe in the plain way would hang the test.
  ASSERT_EQ(::mkfifo((Folder() + "/pipe.dmp").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((Folder() + "/pipe.xml").c_str(), 0600), 0);
  std::filesystem::create_symlink(Outside("meta.xml"), Folder() + "/link.xml");
  auto job = Job(104);
  LogWriterTap tap;
  std::string text;
  CZuError err = Generate(*job, text);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(text, Folder() + "/real.dmp\n");
  // One message for each planted entry but real.dmp: dirlink, filelink.dmp, pipe.dmp, pipe.xml and
  // link.xml. The metadata candidates are held to the same rule as the dumps.
  EXPECT_EQ(tap.Count("not a regular file"), 5u);
  EXPECT_EQ(tap.Count("outside-secret-metadata"), 0u);
  EXPECT_EQ(tap.Count("outside secret"), 0u);
  ExpectOutsideUnchanged();
}

// A line feed would split a line in two; a trailing blank would make the
// cleanup's trimmed line name another file.
TEST_F(HostileTest, NamesThatWouldChangeWhatALineNamesAreSkipped) {
  MakeFile(Folder() + "/good.dmp");
  MakeFile(Folder() + "/evil\n..\nsecret.txt");
  MakeFile(Folder() + "/dir\nx/inside.dmp");
  MakeFile(Folder() + "/tab\tname.dmp");
  // The name differs from the next file's only by the trailing blank. Both exist, so the collect
  // file must hold one twin.dmp line, and it must stand for the file without the blank.
  MakeFile(Folder() + "/twin.dmp ");
  MakeFile(Folder() + "/twin.dmp");
  auto job = Job(104);
  LogWriterTap tap;
  std::string text;
  ASSERT_FALSE(Generate(*job, text).IsError());
  EXPECT_EQ(text, Folder() + "/good.dmp\n" + Folder() + "/twin.dmp\n");
  // Four paths hold a control character: the evil file, the folder with the line feed, inside.dmp
  // below that folder, and the tab file. The name of inside.dmp is harmless, but its whole path
  // would be written to the line.
  EXPECT_EQ(tap.Count("its path holds a control character"), 4u);
  EXPECT_EQ(tap.Count("its name ends in a blank"), 1u);
  ExpectOutsideUnchanged();
}

TEST_F(HostileTest, AStagingSubdirectoryOutOfTheDumpFolderIsRefused) {
  // Seen from TX_APP_DUMPS, "../x" leads to mnt/m/x. The dump waits there in a timestamp folder,
  // so a scan that accepted the path would have something to list.
  MakeFile(At("mnt/m/x/1700000000/a.dmp"));
  AddMountPath(At("mnt/m"));
  auto job = Job(104, "../x");
  CZuError err = job->DoScan();
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  // Neither the place the path climbs to nor the dump folder itself may get a collect file, so the
  // refusal has to come before any output is made.
  EXPECT_FALSE(There(At("mnt/m/x/collecttot1.txf")));
  EXPECT_FALSE(There(At("mnt/m/TX_APP_DUMPS/collecttot1.txf")));
}

TEST_F(HostileTest, LinksAtTheJobsOwnFileNamesAreReplacedNotWrittenThrough) {
  MakeFile(Folder() + "/real.dmp", "ok");
  MakeDir(Sweep());
  // These are the names job 77 writes: the collect file, its copy for the job and the restart
  // information. Opening one in place for writing would follow the link and overwrite secret.txt.
  for (const char* name : {"collecttot1.txf", "collecttot1_77.txf", "collecttot_1_77.restartinfo"})
    std::filesystem::create_symlink(Outside("secret.txt"), Sweep() + "/" + name);
  auto job = Job(104);
  std::string text;
  CZuError err = Generate(*job, text);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(text, Folder() + "/real.dmp\n");
  EXPECT_EQ(Slurp(Sweep() + "/collecttot1_77.txf"), text);
  // No backup runs here. Marking the record as done by hand lets the phase update write the
  // restart information, the third of the linked names.
  job->Records()[0].backupDone = true;
  job->updateSweepPhase(false, I2::BackupFilesInLogManager::PHASE_ARCHIVE_INDEX);
  // The line is the phase, the folder's timestamp and the latest time the scan saw, joined by
  // "###". The leading 3 is PHASE_ARCHIVE_INDEX.
  EXPECT_EQ(Slurp(Sweep() + "/collecttot_1_77.restartinfo"),
            "3###" + std::to_string(kNow - 9000) + "###" +
                std::to_string(job->Records()[0].scanHandler->latestTime) + "\n");
  // Reading follows links, so the matching text above does not prove that the names are plain
  // files now; is_symlink looks at the entry itself.
  for (const char* name : {"collecttot1.txf", "collecttot1_77.txf", "collecttot_1_77.restartinfo"})
    EXPECT_FALSE(std::filesystem::is_symlink(Sweep() + "/" + name)) << name;
  ExpectOutsideUnchanged();
}

long PeakRssMiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB. It is the peak of the whole process and never falls, so a
  // difference of two readings shows only growth past the earlier peak.
  return usage.ru_maxrss / 1024;
}

TEST_F(HostileTest, HugeAndEntityBombMetadataStaysSmall) {
  MakeFile(Folder() + "/real.dmp", "ok");
  {
    // 80 MiB of text, then a hole up to 8 GiB.
    std::ofstream huge(Folder() + "/huge.xml", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 80; ++i) huge << block;
  }
  // The hole takes no disk blocks, but the file's size reads as 8 GiB. The ull suffix matters: 8
  // << 30 does not fit in a 32-bit int.
  std::filesystem::resize_file(Folder() + "/huge.xml", 8ull << 30);
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
  for (int i = 1; i < 10; ++i)
    bomb += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"" +
            std::string(10, '&') + "\">";
  // Each pass fills the first remaining run of ten '&' with ten references to the entity before,
  // so b becomes ten times "&a;". The filled text has no such run left, and the next search lands
  // on the next entity. With a at 10 characters, b expands to 100 and j to 10^10.
  for (int i = 1; i < 10; ++i) {
    const std::string prev = std::string("&") + static_cast<char>('a' + i - 1) + ";";
    std::string body;
    for (int k = 0; k < 10; ++k) body += prev;
    bomb.replace(bomb.find(std::string(10, '&')), 10, body);
  }
  bomb += "]><LogBackuptoDiskWexMetadata>&j;</LogBackuptoDiskWexMetadata>";
  MakeFile(Folder() + "/bomb.xml", bomb);
  auto job = Job(104);
  LogWriterTap tap;
  std::string text;
  // Read after the files and the job are made, so that building them does not count as growth of
  // the scan.
  const long before = PeakRssMiB();
  ASSERT_FALSE(Generate(*job, text).IsError());
  EXPECT_EQ(text, Folder() + "/real.dmp\n");
  // The reason is kept, and no metadata text goes into the log.
  EXPECT_EQ(tap.Count("Failed to read xml file [" + Folder() + "/huge.xml]"), 1u);
  EXPECT_EQ(tap.Count("/huge.xml] is larger than 16777216 bytes"), 1u);
  // The size limit of 16777216 bytes (16 MiB) must stop the file before parsing, so only the read
  // failure may be logged.
  EXPECT_EQ(tap.Count("Failed to unserialize xml file [" + Folder() + "/huge.xml]"), 0u);
  EXPECT_EQ(tap.Count("<!ENTITY"), 0u);
  // The 80 MiB of real text in huge.xml is well over this bound, so a scan that loaded the whole
  // file would fail here, even without touching the hole.
  EXPECT_LT(PeakRssMiB() - before, 32);
#ifndef __SANITIZE_ADDRESS__
  // The address sanitizer's own memory would count here.
  EXPECT_LT(PeakRssMiB(), 64);
#endif
}

// Two jobs of one backup set on one sweep path: the second waits for the
// first job object to go, then scans; both lists are whole.
TEST_F(HostileTest, TwoJobsOfOneSweepPathTakeTurns) {
  for (int i = 0; i < 5; ++i) MakeFile(Folder() + "/f" + std::to_string(i) + ".dmp");
  const std::string want = Slurp(Sweep() + "/collecttot1.txf");
  auto first = Job(104);
  std::string firstText;
  ASSERT_FALSE(Generate(*first, firstText).IsError());
  LogWriterTap tap;
  // The same sweep path under job number 78: its copy is collecttot1_78.txf, so both jobs' lists
  // can be compared at the end.
  auto second = Job(104, kGuid, 78);
  std::atomic<bool> done{false};
  CZuError secondResult;
  std::thread worker([&] {
    secondResult = second->GenerateCollectFileForMountPaths({Sweep()}, 78);
    done = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tap.Count("Waiting for sweep path") == 1; },
                                     testsupport::kWaitGuard, "the second job to wait"));
  // The first job's scan has long returned, yet the second still waits: the path is held for the
  // life of the job object, not just for the scan.
  EXPECT_FALSE(done);
  first.reset();
  testsupport::WaitUntil(
      [&] {
        // The waiting job sleeps on the test clock, which moves only when advanced here. It is
        // stepped only while someone waits on it.
        if (clock_.Waiters() > 0) clock_.Advance(std::chrono::seconds(1));
        return done.load();
      },
      testsupport::kWaitGuard, "the second job's scan");
  worker.join();
  ASSERT_FALSE(secondResult.IsError()) << secondResult.AsString();
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += Folder() + "/f" + std::to_string(i) + ".dmp\n";
  EXPECT_EQ(firstText, lines);
  EXPECT_EQ(Slurp(Sweep() + "/collecttot1_77.txf"), lines);
  EXPECT_EQ(Slurp(Sweep() + "/collecttot1_78.txf"), lines);
}

TEST_F(HostileTest, AJobToldToQuitStopsWaitingForItsSweepPath) {
  MakeFile(Folder() + "/f.dmp");
  auto first = Job(104);
  std::string text;
  ASSERT_FALSE(Generate(*first, text).IsError());
  std::atomic<bool> quit{false};
  auto second = Job(104, kGuid, 78);
  // Only the second job gets this flag, so setting it cannot disturb the holder of the sweep path.
  second->Quit() = I2::Utils::QuitFlagChecker_t(&quit);
  LogWriterTap tap;
  CZuError result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result = second->GenerateCollectFileForMountPaths({Sweep()}, 78);
    done = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tap.Count("Waiting for sweep path") == 1; },
                                     testsupport::kWaitGuard, "the second job to wait"));
  // Set only after the waiting message was seen, so the test covers quitting in the middle of a
  // wait, not a check made before it.
  quit = true;
  testsupport::WaitUntil(
      [&] {
        if (clock_.Waiters() > 0) clock_.Advance(std::chrono::seconds(1));
        return done.load();
      },
      testsupport::kWaitGuard, "the second job to stop");
  worker.join();
  // The code has its top bit set, so it is compared as unsigned; as a signed 32-bit value it would
  // be negative.
  EXPECT_EQ(static_cast<uint32_t>(result.GetErrorCode()), 0x80004004u);
  EXPECT_NE(result.AsString().find("Quit flag passed in"), std::string::npos);
  EXPECT_FALSE(There(Sweep() + "/collecttot1_78.txf"));
}

TEST_F(HostileTest, ASweepPathHeldAnHourIsGivenUp) {
  MakeFile(Folder() + "/f.dmp");
  auto first = Job(104);
  std::string text;
  ASSERT_FALSE(Generate(*first, text).IsError());
  auto second = Job(104, kGuid, 78);
  LogWriterTap tap;
  CZuError result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result = second->GenerateCollectFileForMountPaths({Sweep()}, 78);
    done = true;
  });
  testsupport::WaitUntil(
      [&] {
        // The first job lives to the end of the test, so only the time limit can end the wait. An
        // hour takes 120 of these steps.
        if (clock_.Waiters() > 0) clock_.Advance(std::chrono::seconds(30));
        return done.load();
      },
      testsupport::kWaitGuard, "the second job to give up");
  worker.join();
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  EXPECT_NE(result.AsString().find("Could not lock sweep path"), std::string::npos);
  // About once a minute of the hour. The clock moves in 30-second steps and
  // a step can land just after a wait ended, so one wait may see up to 90 s.
  EXPECT_GE(tap.Count("Waiting for sweep path"), 40u);
  // Waits of 60 s give 3600 / 60 = 60 messages, and 61 leaves room for one more. Waits of 90 s
  // give 3600 / 90 = 40, the lower bound.
  EXPECT_LE(tap.Count("Waiting for sweep path"), 61u);
}

// When no lock file can be made (no index cache), the scan fails at once
// instead of spinning through the hour.
TEST_F(HostileTest, ASweepPathThatCannotBeLockedFailsAtOnce) {
  MakeFile(Folder() + "/f.dmp");
  // A plain file takes the place of the folder, so nothing can be created below it.
  MakeFile(MachineDir() + "/IndexCache/Temp", "not a folder");
  std::atomic<bool> quit{false};
  auto job = Job(104);
  job->Quit() = I2::Utils::QuitFlagChecker_t(&quit);
  std::atomic<bool> done{false};
  CZuError result;
  std::thread worker([&] {
    result = job->GenerateCollectFileForMountPaths({Sweep()}, kJob);
    done = true;
  });
  // This limit is real time, and the test clock is not advanced, so a scan that waited on that
  // clock would not end within it.
  const bool ended = testsupport::WaitUntil([&] { return done.load(); }, std::chrono::seconds(20),
                                            "the scan to give up");
  // If the scan is still retrying, the flag gives it a way out. The join comes before the
  // assertion, so a failure is reported with no thread left running.
  quit = true;
  worker.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  EXPECT_NE(result.AsString().find("Could not lock sweep path"), std::string::npos);
  EXPECT_FALSE(There(Sweep() + "/collecttot1.txf"));
}

}  // namespace
}  // namespace filebackuptest
