// The metadata files of a collect file's backup become durable together:
// written without a flush each, then one flush of their file system when
// the backup commits; a flush that fails fails the commit.
#include <gtest/gtest.h>

#include <cerrno>

#include "foundation/os.h"
#include "sweep/sweep_metadata.h"
#include "sweep_fixture.h"

namespace sweeptest {
namespace {

// The OS seam counting flushes; syncfs fails when told to.
class FlushCountingOs : public FXPosixOs {
 public:
  int Fsync(int fd) override {
    ++fsyncs;
    return FXPosixOs::Fsync(fd);
  }
  int Syncfs(int fd) override {
    ++syncfses;
    if (failSyncfs) {
      errno = EIO;
      return -1;
    }
    return FXPosixOs::Syncfs(fd);
  }
  int fsyncs = 0;
  int syncfses = 0;
  bool failSyncfs = false;
};

class SweepMetadataCommit : public SweepTest {};

TEST_F(SweepMetadataCommit, TheFilesOfACollectFileAreFlushedOnceAtCommit) {
  const std::string dir = At("sqlstage");
  MakeDir(dir);
  I2::DbLogsBkpCollectFileInfo record(dir + "/collecttot1.txf", dir, 0, 1);
  std::unique_ptr<TestSweep> sweep = Sweep(17);
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the flush fails" : "the flush succeeds");
    std::unique_ptr<I2::FSBackupItemCallback> callback(
        sweep->createNewFsItemCallBackObject(&record));
    ASSERT_NE(callback, nullptr);
    FlushCountingOs os;
    os.failSyncfs = failing;
    FXOsOverride seam(os);
    callback->archFileCreateCallback({2, 5, 901});
    for (int n = 1; n <= 3; ++n)
      EXPECT_TRUE(callback->itemBackupCallback(
          dir + "/Sales_log_backup_" + std::to_string(n) + ".bak", 4096u * n));
    EXPECT_EQ(os.fsyncs, 0) << "no flush per metadata file";
    EXPECT_EQ(os.syncfses, 0);
    CZuError committed = callback->Commit();
    EXPECT_EQ(committed.IsError(), failing) << committed.AsString();
    EXPECT_EQ(os.syncfses, 1);
    EXPECT_EQ(os.fsyncs, 0);
    if (failing) {
      EXPECT_EQ(FXErrorUtil::GetErrNo(committed), EIO);
    }
  }
}

}  // namespace
}  // namespace sweeptest
