// The SQL log sweep against hostile sweep paths and requests: victim folders
// beside the sweep paths and the site's registry.ini are never written or
// removed; links, FIFOs and odd names stay out of the archive files; a
// database named "*" reaches no other database's files; an entity-laden or
// oversized ".xml" is refused without expansion; a planted "meta" link is
// never followed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "sweep_site.h"

namespace sweephosttest {
namespace {

using archivejobtest::CountLines;
using archivejobtest::Read;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;

namespace fs = std::filesystem;

// Each test plants its odd files, takes Victims() just before the sweep and compares it
// afterwards, so a change to any victim folder or to registry.ini shows as one string mismatch.
class SweepHostile : public SweepSiteTest {
 protected:
  void SetUp() override {
    SweepSiteTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // victims would be laid out on a half-built site.
    if (HasFatalFailure()) return;
    // The order matters: tests link to entry 0, and the loop below treats entry 3 specially. The
    // names x and a/b match the fields "../../x" and "a/b" of the first test.
    victims_ = {Root() + "/victim", Mount("m1") + "/TX_APP_DUMPS/victim", Root() + "/x",
                Mount("m1") + "/TX_APP_DUMPS/a"};
    for (const std::string& victim : victims_) {
      // The fourth victim's files lie in a/b, while victims_ holds its parent a.
      const std::string dir = victim == victims_[3] ? victim + "/b" : victim;
      fs::create_directories(dir);
      // The names have the form of a Sales log pair and marker, so a sweep that strayed in here
      // would find files it handles.
      std::ofstream(dir + "/Sales_log_backup_5.bak") << "victim log\n";
      std::ofstream(dir + "/Sales_log_backup_5.xml") << "<victim/>\n";
      std::ofstream(dir + "/sales_1.rmf") << "";
    }
  }

  // Snapshots of the victims and the site's registry.ini.
  std::string Victims() {
    std::string text = Snapshot(Root() + "/registry.ini");
    for (const std::string& victim : victims_) text += Snapshot(victim);
    return text;
  }
  // The paths of the items of the job's closed archive files.
  std::set<std::string> ItemPaths(uint64_t jobId = kJob) {
    // A set is enough, since callers ask only whether a path was backed up, not how often.
    std::set<std::string> paths;
    for (const SiteArchiveFile& file : Backups(jobId))
      for (const SiteArchiveItem& item : Items(file.afileId)) paths.insert(item.path);
    return paths;
  }

  std::vector<std::string> victims_;
};

TEST_F(SweepHostile, AFieldFourteenThatIsNoPlainNameFailsTheScanAndTouchesNothing) {
  AddLogs({"m1"}, {"Sales"}, 1, 2);
  const std::string victims = Victims();
  const std::map<std::string, std::string> logs = LogFiles({"m1", "m2"});
  uint64_t job = kJob;
  for (const char* field : {"../../x", "a/b"}) {
    SCOPED_TRACE(field);
    // The first field runs as kJob, which is not created here; the second needs a job of its own,
    // so that its journal starts without the first one's failure.
    if (job != kJob) CreateJob(job, kToken);
    submitExtra_ = {"--db", field};
    Submit(81, job);
    WaitForEnd(job);
    EXPECT_EQ(CountLines(Journal(job), "status status=2"), 1u);
    // The message includes the field, so the second round cannot pass on the line logged in the
    // first.
    EXPECT_NE(ServiceLogs().find(std::string("Invalid sweep sub directory [") + field + "]"),
              std::string::npos);
    EXPECT_EQ(Victims(), victims);
    const std::vector<std::string> changed = Changed(logs, LogFiles({"m1", "m2"}));
    EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
    EXPECT_TRUE(ArchiveFiles(job).empty());
    ++job;
  }
}

TEST_F(SweepHostile, WhatIsNoPlainLogPairStaysOutAndOnlyTheDatabasesOwnFilesGo) {
  const std::string dir = SweepPath("m1");
  AddLogs({"m1"}, {"HR"}, 1, 3);
  // A .bak linking to the site's registry.ini, an .xml linking into a
  // victim folder, a FIFO and a name holding a line feed.
  const std::string model = AddLog("m1", "HR", 50, 1024);
  // The model pair only supplies valid .xml text. With it, the odd names below cannot stay out
  // merely because their .xml is bad. The pair is then removed from disk and from laid_, as it is
  // never swept.
  const std::string xmlText = Read(XmlOf(model));
  fs::remove(model);
  fs::remove(XmlOf(model));
  laid_.erase(model);
  ASSERT_EQ(::symlink((Root() + "/registry.ini").c_str(), (dir + "/l1_log_backup_1.bak").c_str()),
            0);
  std::ofstream(dir + "/l1_log_backup_1.xml") << xmlText;
  std::ofstream(dir + "/l2_log_backup_1.bak") << "log";
  ASSERT_EQ(::symlink((victims_[0] + "/Sales_log_backup_5.xml").c_str(),
                      (dir + "/l2_log_backup_1.xml").c_str()),
            0);
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so a host that
  // opened it that way would hang.
  ASSERT_EQ(::mkfifo((dir + "/f_log_backup_1.bak").c_str(), 0600), 0);
  std::ofstream(dir + "/f_log_backup_1.xml") << xmlText;
  std::ofstream(dir + "/a\nb_log_backup_1.bak") << "log";
  std::ofstream(dir + "/a\nb_log_backup_1.xml") << xmlText;
  const std::vector<std::string> odd = {dir + "/l1_log_backup_1.bak",
                                        dir + "/l2_log_backup_1.bak",
                                        dir + "/f_log_backup_1.bak",
                                        dir + "/a\nb_log_backup_1.bak"};
  // A database named "*" beside Sales's fresh marker and restore copy.
  const std::string star = AddLog("m1", "*", 1, 2048);
  // If "*" were matched as a pattern, this marker, 600 seconds old, would count as its own, and
  // the "*" log would be kept as a restore copy instead of deleted.
  Marker("m1", "sales_1", 600);
  const std::string copy = AddLog("m1", "Sales", 0, 2048);
  laid_.erase(copy);
  fs::rename(copy, copy + ".txf");
  // An .xml with a DOCTYPE of nested entities.
  const std::string laughs = AddLog("m1", "HR", 60, 2048);
  {
    std::string text = Read(XmlOf(laughs));
    std::string doctype = "<!DOCTYPE SQLWex_SQLDBBackupMetadata [<!ENTITY lol \"lol\">";
    // Each level refers ten times to the one before: lol1 is ten "lol", lol2 a hundred, and lol9 a
    // billion, about 3 GB of text if expanded.
    for (int i = 1; i <= 9; ++i) {
      const std::string prev = i == 1 ? "lol" : "lol" + std::to_string(i - 1);
      std::string value;
      for (int k = 0; k < 10; ++k) value += "&" + prev + ";";
      doctype += "<!ENTITY lol" + std::to_string(i) + " \"" + value + "\">";
    }
    doctype += "]>";
    // A DOCTYPE must stand before the root element, so it goes right after the XML declaration.
    text.insert(text.find("?>") + 2, doctype);
    const size_t name = text.find("databaseName=\"HR\"");
    // Without the replacement the entities would be declared but never referenced, and the test
    // would prove nothing.
    ASSERT_NE(name, std::string::npos);
    text.replace(name, std::string("databaseName=\"HR\"").size(), "databaseName=\"&lol9;\"");
    std::ofstream(XmlOf(laughs), std::ios::trunc) << text;
  }
  // An .xml of 100 MiB.
  const std::string huge = AddLog("m1", "HR", 70, 2048);
  // Growing the file adds zero bytes at its end and leaves the original text at its start.
  fs::resize_file(XmlOf(huge), 100ull * 1024 * 1024);
  const std::string victims = Victims();
  const std::map<std::string, std::string> before = SweptFolders();

  RunJob(81);
  EXPECT_EQ(CountLines(Journal(kJob), kDone), 1u) << ::testing::PrintToString(Journal(kJob));
  // Full expansion of lol9 would go far beyond this bound.
  EXPECT_LT(HostPeakRssMib(), 256.0);
  EXPECT_EQ(Victims(), victims);

  const std::set<std::string> items = ItemPaths();
  for (const std::string& path : odd) {
    SCOPED_TRACE(path);
    EXPECT_EQ(items.count(path), 0u) << "not backed up";
    // symlink_status looks at the link itself, so the check does not depend on the link's target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "not deleted";
  }
  EXPECT_FALSE(fs::exists(star)) << "the \"*\" log has no marker of its own";
  EXPECT_FALSE(fs::exists(XmlOf(star)));
  EXPECT_TRUE(fs::exists(dir + "/sales_1.rmf"));
  EXPECT_TRUE(fs::exists(copy + ".txf"));
  EXPECT_TRUE(fs::exists(XmlOf(copy)));

  for (const HistoryRow& row : History())
    EXPECT_EQ(row.db.find("lollol"), std::string::npos) << "no entity was expanded";
  for (const HistoryRow& row : History()) {
    // The row is found by its LSN because its database name is no longer HR.
    if (row.firstLsn == laid_.at(laughs).firstLsn) {
      EXPECT_EQ(row.db, "&lol9;") << "its members keep their literal text";
    }
  }

  EXPECT_TRUE(fs::exists(huge)) << "a log whose .xml is too large stays";
  EXPECT_TRUE(Read(huge) == before.at(huge));
  EXPECT_EQ(items.count(huge), 0u) << "refused at the scan, never backed up to be refused after";
  const std::string logs = ServiceLogs();
  EXPECT_NE(logs.find("Skipping collect add of [" + huge + "], its xml file is refused"),
            std::string::npos);
  EXPECT_NE(logs.find("XML file " + XmlOf(huge) + " too large"), std::string::npos);
}

TEST_F(SweepHostile, APlantedMetaLinkIsNeverFollowedAtARestart) {
  AddLogs({"m1", "m2"}, {"HR", "Sales"}, 1, 20);
  Submit(81);
  ASSERT_NE(WaitForAnOpenArchiveFileWithMetadata(), 0u);
  // The host is killed while an archive file is open, so the job is cut off in its backup and can
  // be resumed at phase_2.
  RestartHost(SIGKILL);
  const std::string meta = SweepPath("m1") + "/meta";
  // symlink fails if the name is taken, so whatever the killed job left as meta goes first.
  fs::remove_all(meta);
  ASSERT_EQ(::symlink(victims_[0].c_str(), meta.c_str()), 0);
  const std::string victims = Victims();

  Submit(81, kJob, "phase_2");
  // Only the victims are checked; the job may end either way.
  WaitForEnd();
  EXPECT_EQ(Victims(), victims) << "nothing written or removed through the link";
}

}  // namespace
}  // namespace sweephosttest
