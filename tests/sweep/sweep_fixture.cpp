/*
 * Builds what the sweep tests run on: archive requests, log pairs with generated XML, and the
 * records a finished backup leaves behind. MakeFile is the base of the log helpers, which write a
 * ".bak" and an ".xml" with the same stem. BackUp then plays the engine's part by reporting files
 * that already exist and publishing the record of what was read. RecordingSweep stands at the
 * other end and turns each database update into a line of text. Helpers that use ASSERT return
 * early on failure, but the calling test goes on.
 */
#include "sweep_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/archive_request.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/backup_item_callback.h"
#include "foundation/crc.h"
#include "messages/message_classes.h"
#include "sweep/sweep_fields.h"
#include "sweep/swept_files_record.h"

namespace sweeptest {

CZuError RecordingSweep::UpdateTSForDatabase(const I2::DbLogsBkpCollectFileInfo&,
                                             const I2::Database& database,
                                             const I2::SweptDatabase& sweptDatabase) const {
  // The refusal comes before anything is recorded, so a refused database leaves no line in updates
  // and does not trigger onUpdate.
  if (database.name == refuse)
    return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80004005u), "refused");
  std::string line = database.name + ":";
  // Every log adds its file name, offset and a comma, so the line ends with a comma:
  // "HR:HR_log_backup_1.bak@1000,HR_log_backup_3.bak@3000,".
  for (const I2::SweptLog& log : sweptDatabase.logs) {
    line += std::filesystem::path(log.fileSet.strBakFile).filename().string() + "@" +
            std::to_string(log.backupMetadata.aOffset) + ",";
  }
  updates.push_back(line);
  if (onUpdate) onUpdate();
  return CZuError::Success();
}

JobManager::ArchiveIndexParam SweepTest::Request(int64_t jobId, const std::string& subDir) {
  constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
  JobManager::ArchiveIndexParam request;
  request.setint64(1, 1, 2, kTag, 0xabf829);
  request.setint64(2, 2, jobId, kTag, 0x9a9b8);
  request.setstring(14, 23, subDir, kTag, 0xa7102a);
  TxEntities::ClientEntity client;
  client.setstring(1, 1, ClientName(), TxEntities::ClientEntity::kTag, 0xb304f6);
  request.setObjectAccessor(client, 10, 16, kTag, 0xd2cae4);
  // The job id is given twice, as a number above and as text here, and both must agree. For job 17
  // the text is "-j 17 -a 2:7".
  request.setstring(13, 19, "-j " + std::to_string(jobId) + " -a 2:7", kTag, 0x2dd0e0);
  request.setint64(16, 28, 81, kTag, 0xad84fb);
  return request;
}

std::unique_ptr<TestSweep> SweepTest::Sweep(int64_t jobId, const std::string& subDir) {
  return std::make_unique<TestSweep>(Request(jobId, subDir));
}

std::string SweepTest::At(const std::string& relative) const { return Root() + "/" + relative; }

void SweepTest::MakeDir(const std::string& path) const {
  std::filesystem::create_directories(path);
}

// Creates missing parent folders and replaces a file that already exists. Binary mode keeps the
// bytes exactly as given.
void SweepTest::MakeFile(const std::string& path, const std::string& content) const {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

void SweepTest::MakePair(const std::string& dir, const std::string& db, int n) const {
  const std::string stem = dir + "/" + db + "_log_backup_" + std::to_string(n);
  // The content includes the file's own stem, so logs with different names also differ in content
  // and checksum.
  MakeFile(stem + ".bak", "log " + stem);
  MakeFile(stem + ".xml", AgentXml(db, n));
}

std::string SweepTest::AgentXml(const std::string& db, int n, uint32_t without) const {
  SQLWex::SQLDBBackupMetadata metadata;
  WQMessageBase* info = I2::SweepFields::Object(metadata, 1, true);
  // For n = 1 the base is "1001", giving "10010", "10019" and "10011"; n = 2 gives "10020" to
  // "10029", so the values of successive logs rise without overlapping.
  const std::string lsn = std::to_string(1000 + n);
  const std::pair<uint32_t, std::string> texts[] = {
      {16, db}, {11, lsn + "0"}, {12, lsn + "9"}, {13, lsn + "1"}, {14, "900"}};
  // An ordinal equal to without is skipped. The default 0 matches none of them, so the XML is then
  // complete.
  for (const auto& [ordinal, text] : texts)
    if (ordinal != without) I2::SweepFields::SetText(*info, ordinal, text);
  if (without != 38) I2::SweepFields::SetInt(*info, 38, 5);
  std::string text;
  EXPECT_EQ(metadata.serialize(text, false), 0);
  return text;
}

void SweepTest::MakeAgentPair(const std::string& dir, const std::string& db, int n,
                              uint32_t without) const {
  const std::string stem = dir + "/" + db + "_log_backup_" + std::to_string(n);
  MakeFile(stem + ".bak", "log " + stem);
  MakeFile(stem + ".xml", AgentXml(db, n, without));
}

void SweepTest::BackUp(I2::SqlLogSweep& sweep, const I2::DbLogsBkpCollectFileInfo& record,
                       const std::vector<std::string>& names) const {
  std::unique_ptr<I2::FSBackupItemCallback> callback(sweep.createNewFsItemCallBackObject(&record));
  ASSERT_NE(callback, nullptr);
  // The archive file is announced before any item, so that the items reported next belong to it.
  callback->archFileCreateCallback(ArchiveFileId_t{2, 5, 901});
  uint64_t offset = 1000;
  for (const std::string& name : names) {
    const std::string path = record.sweepPath + "/" + name;
    // Identity and checksum are taken from the file on disk at this moment, so every named file
    // must exist beforehand. Two names are reported at offsets 1000 and 2000.
    EXPECT_TRUE(callback->itemBackedUpCallback(path, offset, IdentityOf(path),
                                               CZuCRC32::Of(Slurp(path))))
        << name;
    offset += 1000;
  }
  std::string recordPath;
  ASSERT_FALSE(I2::BackedUpItemsPath(I2::ArchiveRequest::JobId(*sweep.getParam()), record.number,
                                     recordPath)
                   .IsError());
  ASSERT_FALSE(callback->BackedUp().Publish(recordPath, record.sweepPath).IsError());
}

BackedUpFileIdentity SweepTest::IdentityOf(const std::string& path) const {
  // lstat does not follow links, so for a link this is the identity of the link itself and not of
  // its target.
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return I2::IdentityOfStatus(status);
}

void SweepTest::RecordSweptFile(const std::string& path) const {
  I2::SweptFilesRecord record;
  const std::string location = std::filesystem::path(path).parent_path().string();
  // Loads the folder's present record and adds to it, so that files recorded earlier are kept when
  // it is saved.
  ASSERT_FALSE(I2::SweptFilesRecord::Load(location, record).IsError());
  record.Set(I2::BackedUpItem{path, IdentityOf(path)});
  ASSERT_FALSE(record.Save().IsError());
}

I2::SweptDatabase SweepTest::MakeLogs(const std::string& dir, const std::string& db,
                                      const std::vector<int>& numbers) const {
  I2::SweptDatabase logs;
  for (int n : numbers) {
    MakePair(dir, db, n);
    I2::SweptLog log;
    const std::string stem = dir + "/" + db + "_log_backup_" + std::to_string(n);
    log.fileSet.strBakFile = stem + ".bak";
    log.fileSet.strXmlFile = stem + ".xml";
    // Must follow MakePair, because the identity is read from the file just written. The log's
    // backup metadata, including the offset, stays as constructed.
    log.fileSet.bakIdentity = IdentityOf(log.fileSet.strBakFile);
    logs.logs.push_back(log);
  }
  return logs;
}

std::string SweepTest::Slurp(const std::string& path) const {
  // A file that cannot be opened gives an empty string, so a caller cannot tell a missing file
  // from an empty one.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool SweepTest::There(const std::string& path) const {
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

std::vector<std::string> SweepTest::Lines(const std::string& path) const {
  std::vector<std::string> lines;
  std::istringstream in(Slurp(path));
  // A newline at the end adds no empty last line: "a\nb\n" gives two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace sweeptest
