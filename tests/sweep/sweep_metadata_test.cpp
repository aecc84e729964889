// The metadata a collect file's backup leaves for its post-backup: one file
// per log in <sweep path>/meta/<job>-<N> saying where the log lies on media,
// written owner-only into place, and read back case-blind.
#include "sweep/sweep_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "foundation/os.h"
#include "messages/message_classes.h"
#include "runtime/log_writer.h"
#include "sweep/sweep_fields.h"
#include "filebackup/backed_up_items.h"
#include "sweep_fixture.h"

namespace sweeptest {
namespace {

constexpr int64_t kJob17 = 17;

// The OS seam with a full disk for the temporary file of one metadata file.
class FullDiskOs : public FXPosixOs {
 public:
  // Builds the name of the temporary file that the writer uses: "HR_log_backup_2.bak" becomes
  // ".HR_log_backup_2.bak.part".
  explicit FullDiskOs(std::string name) : part_("." + std::move(name) + ".part") {}
  int Openat(int dirFd, const char* name, int flags, mode_t mode) override {
    const int fd = FXPosixOs::Openat(dirFd, name, flags, mode);
    // The file is really opened and only its descriptor is remembered, so the fault shows up at
    // the first write and not at the open.
    if (fd >= 0 && name == part_) full_ = fd;
    return fd;
  }
  ssize_t Write(int fd, const void* buffer, size_t len) override {
    if (fd == full_) {
      errno = ENOSPC;
      return -1;
    }
    return FXPosixOs::Write(fd, buffer, len);
  }
  int Close(int fd) override {
    // Forgotten before the real close, because the system reuses descriptor numbers. Otherwise the
    // next file to get this number would fail with ENOSPC too.
    if (fd == full_) full_ = -1;
    return FXPosixOs::Close(fd);
  }

 private:
  std::string part_;
  int full_ = -1;
};

class SweepMetadata : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    dir_ = At("sqlstage");
    // Follows from job 17 and collect file number 1. Only dir_ is created here; the folder itself
    // appears when a callback is made.
    meta_ = dir_ + "/meta/17-1";
    MakeDir(dir_);
    record_.collectFile = dir_ + "/collecttot1.txf";
    record_.sweepPath = dir_;
    record_.number = 1;
    sweep_ = Sweep(kJob17);
  }

  // Each call starts a new backup of the same collect file, which empties the metadata folder of
  // an earlier attempt. The result is null when the folder cannot be set up, so callers check it
  // before use.
  std::unique_ptr<I2::FSBackupItemCallback> Callback() {
    return std::unique_ptr<I2::FSBackupItemCallback>(
        sweep_->createNewFsItemCallBackObject(&record_));
  }
  // The engine's report of one item of the sweep path, after it made the
  // archive file (installation, group, file).
  bool Report(I2::FSBackupItemCallback& callback, const std::string& name, uint64_t offset,
              ArchiveFileId_t afile = {2, 5, 901}) {
    // Announces the archive file again for each item, so a single callback can report logs that
    // lie in different archive files.
    callback.archFileCreateCallback(afile);
    return callback.itemBackupCallback(dir_ + "/" + name, offset);
  }
  CZuError Read(I2::BackupMetadataFile& out) {
    return sweep_->ReadInBackupMetadataFile(record_, out);
  }
  // A per-log file as the writer makes it, leaving out member `without`.
  std::string AfileXml(uint32_t without = 0) const {
    // The four members get the values 101 to 104. Leaving out member 4, for instance, yields a
    // file with 101, 102 and 103 only; the default 0 leaves out none.
    App::SQLDbAfileInfo info;
    for (uint32_t member : {1u, 2u, 3u, 4u})
      if (member != without) I2::SweepFields::SetInt(info, member, 100 + member);
    std::string text;
    EXPECT_EQ(info.serialize(text, false), 0);
    return text;
  }
  std::vector<std::string> Folder() const {
    std::vector<std::string> names;
    // Hidden names are listed as well, so a leftover ".part" file would show up. The iterator
    // throws if the folder does not exist, and its order is unspecified, hence the sort.
    for (const auto& entry : std::filesystem::directory_iterator(meta_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string meta_;
  I2::DbLogsBkpCollectFileInfo record_;
  std::unique_ptr<TestSweep> sweep_;
};

TEST_F(SweepMetadata, FolderIsNamedByCollectFileAndJob) {
  struct Row {
    std::string collectFile;
    int number;
    std::string folder;
  };
  const Row rows[] = {{"/sqlstage/collecttot1.txf", 1, "/sqlstage/meta/17-1"},
                      {"/sqlstage2/collecttot12.txf", 12, "/sqlstage2/meta/17-12"}};
  for (const Row& row : rows) {
    // sweepPath is left unset on purpose of the check: the folder comes from the collect file's
    // own location, with the job first and the number second, as in "17-12".
    I2::DbLogsBkpCollectFileInfo record;
    record.collectFile = row.collectFile;
    record.number = row.number;
    std::string folder;
    ASSERT_FALSE(sweep_->GetBackupMetadataFolder(record, folder).IsError());
    EXPECT_EQ(folder, row.folder);
  }
}

TEST_F(SweepMetadata, ReportedLogsAreReadBackWithTheirPlaceOnMedia) {
  auto callback = Callback();
  ASSERT_NE(callback, nullptr);
  EXPECT_FALSE(callback->skipOffset());
  EXPECT_TRUE(Report(*callback, "Sales_log_backup_1.bak", 4096));
  // An upper-case name in another archive file shows that the suffix is matched without regard to
  // case, while the key keeps the name as it was reported.
  EXPECT_TRUE(Report(*callback, "X_LOG_BACKUP_1.BAK", 8192, {2, 5, 902}));
  // A crash's leftover and the update file are not per-log files.
  MakeFile(meta_ + "/.Sales_log_backup_2.bak.part", "<App_SQLDbAfi");
  MakeFile(meta_ + "/17.xml", "<update/>");
  for (const char* name : {"Sales_log_backup_1.bak", "X_LOG_BACKUP_1.BAK"}) {
    struct stat status {};
    ASSERT_EQ(::stat((meta_ + "/" + name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
  I2::BackupMetadataFile read;
  ASSERT_FALSE(Read(read).IsError());
  // The folder holds four files by now, but the hidden ".part" file and "17.xml" are not taken for
  // logs.
  ASSERT_EQ(read.size(), 2u);
  const I2::BackupMetadataFileData& sales = read.at("Sales_log_backup_1.bak");
  // The archive file {2, 5, 901} comes back as hubgroupId 2, aGroupId 5 and aFileId 901.
  EXPECT_EQ(sales.aFileId, 901u);
  EXPECT_EQ(sales.aOffset, 4096u);
  EXPECT_EQ(sales.hubgroupId, 2u);
  EXPECT_EQ(sales.aGroupId, 5u);
  EXPECT_EQ(sales.fileSet.strBakFile, dir_ + "/Sales_log_backup_1.bak");
  EXPECT_EQ(sales.fileSet.strXmlFile, dir_ + "/Sales_log_backup_1.xml");
  const I2::BackupMetadataFileData& upper = read.at("X_LOG_BACKUP_1.BAK");
  EXPECT_EQ(upper.aFileId, 902u);
  EXPECT_EQ(upper.aOffset, 8192u);
  EXPECT_EQ(upper.fileSet.strBakFile, dir_ + "/X_LOG_BACKUP_1.BAK");
  // Only the suffix is replaced, and in lower case: "X_LOG_BACKUP_1.BAK" is paired with
  // "X_LOG_BACKUP_1.xml".
  EXPECT_EQ(upper.fileSet.strXmlFile, dir_ + "/X_LOG_BACKUP_1.xml");
}

TEST_F(SweepMetadata, ALaterReportAndALaterBackupReplaceWhatWasThere) {
  auto first = Callback();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Report(*first, "a_log_backup_1.bak", 10));
  EXPECT_TRUE(Report(*first, "a_log_backup_2.bak", 20));
  // The same log reported twice keeps one file, and the later offset 30 replaces 20.
  EXPECT_TRUE(Report(*first, "a_log_backup_2.bak", 30));
  I2::BackupMetadataFile read;
  ASSERT_FALSE(Read(read).IsError());
  EXPECT_EQ(read.at("a_log_backup_2.bak").aOffset, 30u);
  // The collect file backed up again (a restart at the backup phase): the
  // first attempt's files name an archive file that never reached media.
  MakeFile(meta_ + "/.a_log_backup_3.bak.part", "half");
  auto second = Callback();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(Report(*second, "a_log_backup_2.bak", 40, {2, 5, 950}));
  // Making the second callback removed log 1, the old file of log 2 and the half-written ".part"
  // file, so only what the second attempt reported is left.
  EXPECT_EQ(Folder(), std::vector<std::string>{"a_log_backup_2.bak"});
  // Emptied first, so that the size of 1 below speaks for the second read alone and not for
  // entries left from the first.
  read.clear();
  ASSERT_FALSE(Read(read).IsError());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.at("a_log_backup_2.bak").aFileId, 950u);
}

TEST_F(SweepMetadata, ALinkForMetaOrTheJobFolderGivesNoCallbackAndNothingOutside) {
  const std::string victim = At("victim");
  MakeDir(victim);
  struct Row {
    std::string name;
    std::string link;
  };
  for (const Row& row : {Row{"meta", dir_ + "/meta"}, Row{"job folder", meta_}}) {
    SCOPED_TRACE(row.name);
    // Takes away the previous row's link without following it, so the victim folder itself
    // survives for the next row.
    std::filesystem::remove_all(dir_ + "/meta");
    // For the "meta" row the parent is dir_, which exists already; for the job folder row it
    // creates a real "meta" to hold the link.
    MakeDir(std::filesystem::path(row.link).parent_path().string());
    ASSERT_EQ(::symlink(victim.c_str(), row.link.c_str()), 0);
    EXPECT_EQ(Callback(), nullptr);
    I2::BackupMetadataFile read;
    CZuError err = Read(read);
    EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), 0x8007006Eu) << err.AsString();
    EXPECT_TRUE(std::filesystem::is_empty(victim));
  }
}

TEST_F(SweepMetadata, AnEmptyReportIsRefusedAndWritesNothing) {
  auto callback = Callback();
  ASSERT_NE(callback, nullptr);
  LogWriterTap tap;
  EXPECT_FALSE(callback->itemBackupCallback("", 0));
  EXPECT_EQ(tap.Count("itemBackupCallback Failed for . Error ["), 1u);
  // The folder exists because the callback made it, so an empty list means that the refused report
  // wrote nothing.
  EXPECT_TRUE(Folder().empty());
}

TEST_F(SweepMetadata, OneUnreadableOrIncompleteFileFailsTheFolder) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    uint32_t code;
    std::string text;
  };
  // In the second row one complete file stands beside one without member 4. The whole read must
  // fail, since passing over the bad file would lose a log unnoticed.
  const Row rows[] = {
      {"only the update file", {{"17.xml", "<u/>"}}, 0x80070057u, "contents is empty"},
      {"member 4 missing",
       {{"a_log_backup_1.bak", AfileXml()}, {"a_log_backup_2.bak", AfileXml(4)}},
       0x80004005u,
       "isaGroupIdSet missing from " + meta_ + "/a_log_backup_2.bak"},
      {"member 1 missing",
       {{"a_log_backup_1.bak", AfileXml(1)}},
       0x80004005u,
       "isaFileIdSet missing from"},
      {"not message XML",
       {{"a_log_backup_1.bak", "<nope"}},
       0x80004005u,
       "Could not get SQLDbAfileInfo from " + meta_ + "/a_log_backup_1.bak"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(meta_);
    MakeDir(meta_);
    for (const auto& [name, text] : row.files) MakeFile(meta_ + "/" + name, text);
    I2::BackupMetadataFile read;
    CZuError err = Read(read);
    EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), row.code) << err.AsString();
    EXPECT_NE(err.AsString().find(row.text), std::string::npos) << err.AsString();
  }
  // A folder that is absent gives a different code from one that is there but holds no per-log
  // file, as in the first row above.
  std::filesystem::remove_all(dir_ + "/meta");
  I2::BackupMetadataFile read;
  CZuError err = Read(read);
  EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), 0x8007006Eu);
  EXPECT_NE(err.AsString().find("Could not find " + meta_), std::string::npos);
}

TEST_F(SweepMetadata, ALogWhoseMetadataCouldNotBeWrittenIsNeitherReportedNorDeleted) {
  RecordingSweep sweep(Request(kJob17));
  for (int n : {1, 2, 3}) MakeAgentPair(dir_, "HR", n);
  std::unique_ptr<I2::FSBackupItemCallback> callback(sweep.createNewFsItemCallBackObject(&record_));
  ASSERT_NE(callback, nullptr);
  callback->archFileCreateCallback(ArchiveFileId_t{2, 5, 901});
  {
    // Only the second log's temporary file hits the full disk. Logs 1 and 3 are written through
    // the same callback, before and after the failure.
    FullDiskOs os("HR_log_backup_2.bak");
    FXOsOverride seam(os);
    LogWriterTap tap;
    EXPECT_TRUE(callback->itemBackupCallback(dir_ + "/HR_log_backup_1.bak", 1000));
    EXPECT_FALSE(callback->itemBackupCallback(dir_ + "/HR_log_backup_2.bak", 2000));
    EXPECT_TRUE(callback->itemBackupCallback(dir_ + "/HR_log_backup_3.bak", 3000));
    EXPECT_EQ(tap.Count("Failed to update metadata for [" + meta_ + "/HR_log_backup_2.bak]"), 1u);
    EXPECT_EQ(tap.Count("itemBackupCallback Failed for " + dir_ + "/HR_log_backup_2.bak"), 1u);
    // itemBackupCallback returns just a bool, so OnLogFile is called directly to see the error
    // code behind it.
    CZuError err = static_cast<I2::SqlSweepDoBackupCallback&>(*callback).OnLogFile(
        dir_ + "/HR_log_backup_2.bak", 2000);
    EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), 0x80070306u) << err.AsString();
  }
  EXPECT_EQ(Folder(), (std::vector<std::string>{"HR_log_backup_1.bak", "HR_log_backup_3.bak"}));
  I2::BackedUpItems read;
  // The record of what was read lists only logs 1 and 3, in line with the metadata files. It has
  // to be published before OnCollectFile runs.
  for (const char* name : {"HR_log_backup_1.bak", "HR_log_backup_3.bak"})
    read.Add(dir_ + "/" + name, IdentityOf(dir_ + "/" + name));
  std::string recordPath;
  ASSERT_FALSE(I2::BackedUpItemsPath(kJob17, record_.number, recordPath).IsError());
  ASSERT_FALSE(read.Publish(recordPath, record_.sweepPath).IsError());
  ASSERT_FALSE(sweep.OnCollectFile(record_).IsError());
  EXPECT_EQ(sweep.updates,
            std::vector<std::string>{"HR:HR_log_backup_1.bak@1000,HR_log_backup_3.bak@3000,"});
  // Log 2 has no known place on media, so both of its files must stay, while the logs that were
  // reported are deleted.
  EXPECT_TRUE(There(dir_ + "/HR_log_backup_2.bak"));
  EXPECT_TRUE(There(dir_ + "/HR_log_backup_2.xml"));
  EXPECT_FALSE(There(dir_ + "/HR_log_backup_1.bak"));
  EXPECT_FALSE(There(dir_ + "/HR_log_backup_3.bak"));
}

}  // namespace
}  // namespace sweeptest
