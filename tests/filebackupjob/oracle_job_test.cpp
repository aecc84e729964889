// Oracle dumps end to end through lm-host: jobs of types 22 and 80 over two
// mount paths back the agent's pieces up across several archive files,
// commit every piece once at the central server (site.db) with the offset
// the media catalogue holds, give the SCN details of the largest key to the
// job manager, and clean old metadata-only folders; a restart at "phase_3"
// commits the pieces kept in the restart information; a refused commit
// leaves the job complete; hostile agent metadata changes nothing outside
// the sweep path.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "filebackup_site.h"
#include "foundation/utf8_names.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"

namespace {

using archivejobtest::kBackupSet;
using namespace filebackupjobtest;

constexpr char kOracleOptions[] = "-appType 22 -logsonly";

// What the job manager should hold: the SCN details of one metadata.
struct Scn {
  int64_t key;
  std::string text;
  std::string text2;
  std::string extra;
};

class OracleJobTest : public FileBackupSiteTest {
 protected:
  void SetUp() override {
    FileBackupSiteTest::SetUp();
    Set("Backup", "ItemsPerArchiveFile", "3");
    Set("Subclient_2_12", "EnableTableBrowse", "1");
  }

  void Set(const std::string& section, const std::string& key, const std::string& value) {
    ASSERT_EQ(Run({LM_SITE, "set", Root(), section, key, value}), 0);
  }

  // lm-sim-dbagent oracle on mount, its folder age seconds old, with the
  // extra words; the folder written. Its pieces join pieces_.
  std::string Agent(const std::string& mount, int age, const std::vector<std::string>& extra) {
    const std::string folder = AgentFolder("oracle", mount, age, extra);
    if (folder.empty()) return "";
    for (const auto& [path, bytes] : Files(folder))
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ".bkp") == 0) pieces_[path] = bytes;
    return folder;
  }
  // The key and texts the agent writes by default for folder.
  static Scn DefaultScn(const std::string& folder, const std::string& extra = "") {
    const std::string stamp = folder.substr(folder.rfind('/') + 1);
    return {std::stoll(stamp), "scn" + stamp, stamp, extra};
  }

  // Runs a job of appType over what the agents left, with table browse and
  // the Oracle command-line options.
  void RunOracleJob(int appType, uint64_t jobId) {
    if (jobId != kJob) CreateJob(jobId, kToken);
    Submit(appType, jobId, "", kOracleOptions);
    WaitForEnd(jobId);
  }

  std::vector<SiteOraclePiece> Stored() {
    std::unique_ptr<SiteStore> store;
    std::vector<SiteOraclePiece> pieces;
    EXPECT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
    if (store != nullptr) {
      EXPECT_FALSE(store->ListOraclePieces(pieces).IsError());
    }
    return pieces;
  }
  static std::string Describe(int64_t afile, const std::string& name, int64_t offset) {
    return std::to_string(afile) + ":" + name + "@" + std::to_string(offset);
  }

  // Every piece the job backed up is stored once (its name in its index
  // form), in collect-file order, with the media catalogue's archive file
  // and offset; the bytes at that
  // offset of the media file are the piece's; the archive files carry the
  // flag word 0x110; nothing else is stored for the job.
  void ExpectPiecesCommitted(uint64_t jobId) {
    std::vector<std::string> want;
    std::map<int64_t, bool> ofJob;
    for (const SiteArchiveFile& file : Backups(jobId)) {
      EXPECT_EQ(file.flags, 0x110u) << file.afileId;
      ofJob[static_cast<int64_t>(file.afileId)] = true;
      for (const SiteArchiveItem& item : Items(file.afileId)) {
        if (IsMetadataEntry(item)) continue;
        SCOPED_TRACE(item.path);
        want.push_back(Describe(static_cast<int64_t>(file.afileId),
                                fxnames::IndexForm(item.path.substr(item.path.rfind('/') + 1)),
                                static_cast<int64_t>(item.dataOffset)));
        ASSERT_EQ(pieces_.count(item.path), 1u);
        EXPECT_EQ(Dd(file.afileId, item.dataOffset, item.size), pieces_.at(item.path));
      }
    }
    std::vector<std::string> got;
    for (const SiteOraclePiece& piece : Stored())
      if (ofJob.count(piece.afileNumber) != 0)
        got.push_back(Describe(piece.afileNumber, piece.itemName, piece.offset));
    EXPECT_EQ(got, want);
  }

  // dd's copy of size bytes at offset of archive file afileId's media file.
  std::string Dd(uint64_t afileId, uint64_t offset, uint64_t size) {
    const std::string out = Root() + "/dd.out";
    EXPECT_EQ(Run({"/usr/bin/dd", "if=" + Root() + "/media/" + std::to_string(afileId) + ".tar",
                   "of=" + out, "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(offset),
                   "count=" + std::to_string(size), "status=none"}),
              0);
    return archivejobtest::Read(out);
  }

  // The journal's entries of kind for the job, their details.
  std::vector<std::string> Entries(uint64_t jobId, const std::string& kind) {
    std::vector<std::string> details;
    for (const std::string& line : Journal(jobId))
      if (line.rfind(kind + " ", 0) == 0) details.push_back(line.substr(kind.size() + 1));
    return details;
  }

  // The job manager got the SCN details once: the job-details XML with its
  // Oracle part, the parameter text and the attribute bits.
  void ExpectScnDetails(uint64_t jobId, const Scn& scn) {
    const std::vector<std::string> blobs = Entries(jobId, "xml-blob");
    ASSERT_EQ(blobs.size(), 1u) << ::testing::PrintToString(Journal(jobId));
    ASSERT_EQ(blobs[0].rfind("value=0 ", 0), 0u);
    JobManager::BkpJobDetailsXml details;
    ASSERT_EQ(details.unserialize(blobs[0].substr(8)), 0) << blobs[0];
    constexpr uint32_t kTag = JobManager::OracleJobDetails::kTag;
    WQMessageBase* oracle = details.getObjectAccessor(
        true, false, 8, 8, JobManager::BkpJobDetailsXml::kTag, WQFieldNameHash("oracleJobDetails"),
        JobManager::OracleJobDetails::kModule, JobManager::OracleJobDetails::kNumber);
    ASSERT_NE(oracle, nullptr) << blobs[0];
    EXPECT_EQ(oracle->getint64(20, kTag, WQFieldNameHash("scnDetailsKey")), scn.key);
    EXPECT_EQ(oracle->getstring(13, 25, kTag, WQFieldNameHash("scnText")), scn.text);
    EXPECT_EQ(oracle->getstring(12, 21, kTag, WQFieldNameHash("scnText2")), scn.text2);
    EXPECT_EQ(oracle->getstring(10, 16, kTag, WQFieldNameHash("scnExtraText")), scn.extra);
    EXPECT_EQ(Entries(jobId, "ora-backup-parameters"),
              std::vector<std::string>{scn.text + "\\x12" + scn.text2});
    EXPECT_EQ(Entries(jobId, "bkp-attributes"),
              std::vector<std::string>{scn.extra.empty() ? "0x2000" : "0x12000"});
  }

  std::map<std::string, std::string> pieces_;  // path -> bytes the agents wrote
};

TEST_F(OracleJobTest, PiecesAreCommittedOnceAndTheNewestScnDetailsReachTheJobManager) {
  const struct {
    int appType;
    uint64_t jobId;
    bool extraText;
  } jobs[] = {{22, kJob, false}, {80, kJob + 1, true}};
  int age = 30000;
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.appType);
    const std::vector<std::string> extra =
        job.extraText ? std::vector<std::string>{"--extra", "ex"} : std::vector<std::string>{};
    auto withExtra = [&](std::vector<std::string> words) {
      words.insert(words.end(), extra.begin(), extra.end());
      return words;
    };
    // Ages fall from job to job so that the second job's folders are new.
    // Metadata only: an old one with the largest key (its ".xml" goes in
    // the cleanup, once its line is on media) and a young one.
    const std::string old = Agent("m1", age + 2000, withExtra({"--pieces", "0", "--key", "4000000000000"}));
    Agent("m1", age, withExtra({"--pieces", "3"}));
    Agent("m2", age - 1000, withExtra({"--pieces", "4"}));
    const std::string young = Agent("m2", 600 - (job.extraText ? 100 : 0),
                                    withExtra({"--pieces", "0", "--key", "5"}));
    RunOracleJob(job.appType, job.jobId);
    ExpectReported(job.jobId);
    ExpectPiecesCommitted(job.jobId);
    EXPECT_GE(Backups(job.jobId).size(), 4u) << "the pieces span several archive files";
    Scn scn = DefaultScn(old, job.extraText ? "ex" : "");
    scn.key = 4000000000000;
    ExpectScnDetails(job.jobId, scn);
    ExpectIndexLogsNameEveryItem(job.jobId);
    EXPECT_FALSE(std::filesystem::exists(old)) << "an old metadata-only folder goes";
    EXPECT_TRUE(std::filesystem::exists(young)) << "a young one stays";
    for (const auto& [path, bytes] : pieces_) {
      EXPECT_FALSE(std::filesystem::exists(path)) << path << " is on media and was removed";
    }
    age -= 10000;
  }
}

TEST_F(OracleJobTest, AJobKilledWhileWaitingForItsValidArchiveFilesCommitsThePiecesOnce) {
  Agent("m1", 20000, {"--pieces", "3"});
  const std::string newest = Agent("m2", 15000, {"--pieces", "4", "--extra", "x"});
  KillWhileWaitingForValidArchiveFiles(22, kJob, 2, kOracleOptions);
  Submit(22, kJob, "phase_3", kOracleOptions);
  WaitForEnd(kJob);
  ExpectReported(kJob);
  ExpectPiecesCommitted(kJob);
  ExpectScnDetails(kJob, DefaultScn(newest, "x"));
  EXPECT_EQ(Backups(kJob).size(), 4u) << "nothing backed up twice";
}

// Pieces whose names are not UTF-8 (one of bytes XML cannot carry at all)
// reach media under their bytes and are committed in their index form.
TEST_F(OracleJobTest, PiecesNamedInBytesThatAreNotUtf8AreCommitted) {
  const std::string folder = Agent("m1", 20000, {"--pieces", "1"});
  ASSERT_FALSE(folder.empty());
  for (const std::string name : {"caf\xE9.bkp", "\xFF\xFE.bkp"}) {
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << "piece " << name;
    pieces_[path] = "piece " + name;
  }
  RunOracleJob(22, kJob);
  ExpectReported(kJob);
  ExpectPiecesCommitted(kJob);
  size_t named = 0;
  for (const SiteOraclePiece& piece : Stored())
    named += piece.itemName == "caf\\xe9.bkp" || piece.itemName == "\\xff\\xfe.bkp";
  EXPECT_EQ(named, 2u);
}

TEST_F(OracleJobTest, ARefusedCommitIsLoggedAndTheJobCompletes) {
  Set("Testing", "OraclePieceCommitAnswer", "5");
  const std::string folder = Agent("m1", 20000, {"--pieces", "2"});
  RunOracleJob(22, kJob);
  ExpectReported(kJob);
  EXPECT_TRUE(Stored().empty());
  const std::string logs = ServiceLogs();
  EXPECT_NE(logs.find("Failed to perform postBackupTask"), std::string::npos);
  EXPECT_NE(logs.find("DB error while comitting  backuppieces, Failed to commit Oracle "
                      "controlfile backuppices errorCode = [5]"),
            std::string::npos);
  ExpectScnDetails(kJob, DefaultScn(folder));
}

TEST_F(OracleJobTest, HostileMetadataReadsAndDeletesNothingOutsideTheSweepPath) {
  const std::string outside = Root() + "/outside/secret.bkp";
  std::filesystem::create_directories(Root() + "/outside");
  std::ofstream(outside, std::ios::binary) << "not for media";
  const std::string entities =
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>";
  const struct {
    const char* name;
    std::string scn;     // member 12 as the agent writes it ("" keeps its own)
    std::string scn2;    // member 16, written as XML text
    bool doctype;        // the nested entities before the root
    bool detailsKept;    // whether the metadata gives SCN details
  } rows[] = {
      {"line feed and an outside path", "s&#10;" + outside, "", false, false},
      {"the separator", "", "a&#18;b", false, false},
      {"nested entities", "&b;", "", true, true},
  };
  uint64_t jobId = kJob;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = Agent("m1", 20000 - static_cast<int>(jobId - kJob), {"--pieces", "2"});
    const std::string stamp = folder.substr(folder.rfind('/') + 1);
    const std::string xmlPath = folder + "/" + stamp + ".xml";
    std::string xml = archivejobtest::Read(xmlPath);
    auto replace = [&](const std::string& from, const std::string& to) {
      const size_t at = xml.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      xml.replace(at, from.size(), to);
    };
    if (!row.scn.empty()) replace("scnText=\"scn" + stamp + "\"", "scnText=\"" + row.scn + "\"");
    if (!row.scn2.empty()) replace("scnText2=\"" + stamp + "\"", "scnText2=\"" + row.scn2 + "\"");
    if (row.doctype) replace("<Wex_LogBackuptoDiskWexMetadata>", entities + "<Wex_LogBackuptoDiskWexMetadata>");
    std::ofstream(xmlPath, std::ios::binary | std::ios::trunc) << xml;

    RunOracleJob(22, jobId);
    ExpectReported(jobId);
    ExpectPiecesCommitted(jobId);  // a failed update still lets the commit run
    if (row.detailsKept) {
      ExpectScnDetails(jobId, {std::stoll(stamp), "&b;", stamp, ""});
    } else {
      EXPECT_TRUE(Entries(jobId, "xml-blob").empty());
    }
    EXPECT_EQ(archivejobtest::Read(outside), "not for media");
    for (const SiteArchiveFile& file : Backups(jobId))
      for (const SiteArchiveItem& item : Items(file.afileId))
        EXPECT_TRUE(IsMetadataEntry(item) || item.path.rfind(folder + "/", 0) == 0) << item.path;
    ++jobId;
  }
}

// The pieces the agent removed while the job's first archive file was
// closing leave the next one with no item: it is not kept, and the pieces
// the job commits (the request a refused commit logs) name no archive file
// but those on media.
TEST_F(OracleJobTest, AnArchiveFileLeftWithNoPieceIsNamedNowhere) {
  Set("Testing", "OraclePieceCommitAnswer", "5");
  Agent("m1", 20000, {"--pieces", "5"});
  HoldArchiveFileCloses();
  Submit(22, kJob, "", kOracleOptions);
  // Three lines to an archive file: the first close waits with the
  // metadata line and two pieces in; the rest of the listed pieces go.
  ASSERT_NE(HoldTheBackupAtItsClose(kJob,
                                    [&] {
                                      const std::string sweep =
                                          Mount("m1") + "/TX_APP_DUMPS/" + kBackupSet;
                                      size_t removed = 0;
                                      for (const auto& entry :
                                           std::filesystem::directory_iterator(sweep)) {
                                        const std::string name = entry.path().filename().string();
                                        if (name.rfind("collecttot", 0) != 0 ||
                                            !name.ends_with(".txf"))
                                          continue;
                                        std::ifstream in(entry.path());
                                        size_t line = 0;
                                        for (std::string path; std::getline(in, path); ++line)
                                          if (line >= 3 && pieces_.count(path) != 0)
                                            removed += std::filesystem::remove(path) ? 1 : 0;
                                      }
                                      ASSERT_GT(removed, 0u);
                                    }),
            0u);
  WaitForEnd(kJob);
  ExpectReported(kJob);

  std::map<std::string, std::string> states;
  for (const SiteArchiveFile& file : ArchiveFiles(kJob))
    if (file.name == "DBLOGBACKUP") states[std::to_string(file.afileId)] = file.state;
  ASSERT_EQ(states.size(), 2u) << ::testing::PrintToString(states);
  ASSERT_EQ(std::count_if(states.begin(), states.end(),
                          [](const auto& s) { return s.second == "failed"; }),
            1)
      << ::testing::PrintToString(states);
  const std::string logs = ServiceLogs();
  const size_t request = logs.find("Updating XML [");
  ASSERT_NE(request, std::string::npos) << "the refused commit logs its request";
  const std::string text = logs.substr(request, logs.find("] into DB failed", request) - request);
  const std::regex number("archFileNumber=\"([0-9]+)\"");
  size_t named = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it, ++named)
    EXPECT_EQ(states[(*it)[1].str()], "closed") << "the pieces name archive file " << (*it)[1];
  EXPECT_EQ(named, 1u) << text;
}

}  // namespace
