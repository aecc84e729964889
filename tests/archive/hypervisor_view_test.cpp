// The hypervisor view: the job manager's virtual machines become a root
// folder and one folder per machine, written as index logs of a stream of
// their own for a new "HyperVisorIndex" archive file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "archive/archive_request.h"
#include "archive/hypervisor_view.h"
#include "archive_fixture.h"
#include "archive_requests.h"
#include "backup/backup_base.h"
#include "foundation/file.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/stream_file_lockers.h"
#include "messages/message_file_handler.h"
#include "runtime/clock.h"

namespace archivetest {
namespace {

namespace fs = std::filesystem;

// Generates the view from a machine list held in the store and reads the written logs back from
// disk to check every folder. AddViewGroup and ListVms prepare the store, Generate runs the
// generator, Items walks the numbered action logs, ItemOf flattens each command into a ViewItem,
// and Afile fetches the archive file's row. A manual clock feeds the stream id, so the tests know
// the folder names in advance. The archive group has to exist before Generate, or no archive file
// can be created.
constexpr uint32_t kRecordTag = Indexing::IdxCommandRecord::kTag;
constexpr uint32_t kItemTag = Indexing::IdxCommandItem::kTag;
constexpr uint32_t kDescriptionTag = IdxMetadata::ItemDescription::kTag;
// The parts are the clock's seconds, the client and the job: SetUp puts the clock at 1000, and a
// view made five seconds later gets 1005_client1_880.
constexpr char kStreamId[] = "1000_client1_880";

// A job manager that answers with a message of another class.
class WrongAnswerJobClient : public TXBkpJobClient {
 public:
  // The call itself reports 1 and hands over a new object, so only the check of the answer's class
  // can refuse it. The object goes out through the pointer and is not kept or deleted here.
  int processXmlReq(WQMessageBase&, WQMessageBase** response) override {
    *response = new JobManager::VMInfoReq();
    return 1;
  }
};

// One item of the view as read back from its logs.
struct ViewItem {
  std::string path, objectGuid, versionGuid, parentGuid, dbGroup, vmGuid, description;
  // A size of -1 means that the record had none. ItemOf replaces it only when the field is set, so
  // a written size of 0 can be told from a missing one.
  int64_t flags = 0, afileId = 0, size = -1, third = 0, mark = 0;
  bool hasDescription = false;
};

class HypervisorViewTest : public ArchiveJobFixture {
 protected:
  void SetUp() override {
    ArchiveJobFixture::SetUp();
    clock_.SetWallNow(std::chrono::system_clock::from_time_t(1000));
    // The clock is installed before any generator runs, since the stream id and the version GUIDs
    // depend on the time.
    runtime::SetClock(&clock_);
    RegisterClients(kJob, true, false);
    args_.backupType = 1;
    args_.appId = 12;
  }
  void TearDown() override {
    // clock_ is a member and dies with the fixture, so the global pointer to it is withdrawn
    // before anything else is torn down.
    runtime::SetClock(nullptr);
    ArchiveJobFixture::TearDown();
  }

  // The site's archive group for the view's archive files.
  void AddViewGroup() {
    // Tests call this themselves because one of them needs the group to be missing. The group
    // number 5 and copy id 9 come back in the archive file's row and in the view's records.
    SiteArchiveGroup group;
    group.groupNumber = 5;
    group.installationId = 2;
    group.dataType = 2;
    group.copyId = 9;
    ASSERT_FALSE(store_->PutArchiveGroup(group).IsError());
  }
  // The size and the mark that it is present are separate, so a machine can carry a number that
  // must not count: 700 with sizeSet false ends up as 0 in the view.
  static SiteJobVm Vm(const std::string& guid, const std::string& group, int64_t size = 0,
                      bool sizeSet = false, bool skip = false) {
    SiteJobVm vm;
    vm.guid = guid;
    vm.dbGroup = group;
    vm.description = "vm " + guid;
    vm.size = size;
    vm.sizeSet = sizeSet;
    vm.skip = skip;
    return vm;
  }
  void ListVms(const std::vector<SiteJobVm>& vms) {
    ASSERT_FALSE(store_->PutJobVms(kJob, vms).IsError());
  }
  CZuError Generate(std::vector<unsigned int>& ids, TXJobClient* client = nullptr) {
    // Each call makes a new generator, so nothing carries over between views except the store, the
    // clock and the request. New ids are appended to the vector, and a null client stands for the
    // fixture's registered one.
    I2::HyperVisorViewGenerator generator(request_, &args_,
                                          client != nullptr ? client : backupClient_.get());
    return generator.GenerateHyperVisorView(ids);
  }
  std::string JobLogDir() {
    std::string dir;
    EXPECT_FALSE(I2::IndexDirManager::Instance()
                     ->GetJobLogDir(ClientName(), 2, "bs", kJob, dir, 0)
                     .IsError());
    return dir;
  }
  std::string ViewDir(const std::string& streamId = kStreamId) {
    return JobLogDir() + "/bs/" + streamId + "/default/default";
  }
  // Every item of the view's logs, in log order.
  std::vector<ViewItem> Items(const std::string& streamId = kStreamId) {
    std::vector<ViewItem> items;
    // Logs are numbered from 1 and the first missing number ends the walk, so a view that wrote
    // nothing gives an empty list and a gap hides the logs after it, which the count checks then
    // show.
    for (int n = 1; fs::exists(ViewDir(streamId) + "/ActionLog_" + std::to_string(n) + ".al");
         ++n) {
      CZuFile file;
      EXPECT_FALSE(
          file.Open(ViewDir(streamId) + "/ActionLog_" + std::to_string(n) + ".al", O_RDONLY, 0)
              .IsError());
      WQMessageBaseFileHandler records(&file);
      WQMessageBase* read = nullptr;
      // Each log begins with a header object, which has to be read and dropped before the first
      // command.
      EXPECT_EQ(records.GetObjectFromFile(read), kWQObjOk);
      delete read;  // the header
      // Each object read is newly allocated and belongs to the caller, hence the unique_ptr. Any
      // result but kWQObjOk ends the loop, so a damaged record looks like the end of the log and
      // shows up as a missing item.
      while (records.GetObjectFromFile(read) == kWQObjOk) {
        std::unique_ptr<WQMessageBase> command(read);
        items.push_back(ItemOf(*command));
      }
    }
    return items;
  }
  // The record and the description are siblings below the item and are read independently. A part
  // that is absent leaves its fields at their defaults, so a test sees an empty string or a size
  // of -1 and not a crash.
  static ViewItem ItemOf(WQMessageBase& command) {
    ViewItem out;
    WQMessageBase* item = command.getObjectAccessor(true, false, 2, 2, Indexing::IdxCommand::kTag,
                                                    0x317b13, 48, 168);
    if (item == nullptr) return out;
    WQMessageBase* record = item->getObjectAccessor(true, false, 1, 1, kItemTag, 0x85cd80, 48, 44);
    if (record != nullptr) {
      out.path = record->getstring(12, 12, kRecordTag, 0x346425);
      out.objectGuid = record->getstring(14, 20, kRecordTag, 0x90f668);
      out.versionGuid = record->getstring(17, 32, kRecordTag, 0xcfb81);
      out.flags = record->getint64(9, kRecordTag, 0xcfee87);
      out.afileId = record->getint64(10, kRecordTag, 0x8e6b06);
      out.third = record->getint64(7, kRecordTag, 0x538baf);
      out.mark = record->getint64(8, kRecordTag, 0x376493);
      if (record->isSet(1, kRecordTag, 0x35e001)) out.size = record->getint64(1, kRecordTag, 0x35e001);
    }
    WQMessageBase* description =
        item->getObjectAccessor(true, false, 3, 3, kItemTag, 0x1eef4f, 101, 93);
    if (description != nullptr) {
      out.hasDescription = true;
      WQMessageBase* vm =
          description->getObjectAccessor(true, false, 46, 46, kDescriptionTag, 0xe86312, 101, 104);
      WQMessageBase* properties =
          description->getObjectAccessor(true, false, 1, 1, kDescriptionTag, 0xb4e5d0, 101, 1);
      if (vm != nullptr) {
        out.dbGroup = vm->getstring(1, 1, IdxMetadata::VmDescription::kTag, 0xb0b209);
        out.vmGuid = vm->getstring(2, 2, IdxMetadata::VmDescription::kTag, 0x7de5e0);
      }
      if (properties != nullptr) {
        out.parentGuid = properties->getstring(14, 14, IdxMetadata::ItemProperties::kTag, 0xc21292);
        out.description = properties->getstring(8, 8, IdxMetadata::ItemProperties::kTag, 0x2bd66d);
      }
    }
    return out;
  }
  SiteArchiveFile Afile(unsigned int id) {
    bool found = false;
    SiteArchiveFile file;
    EXPECT_FALSE(store_->GetArchiveFile(id, found, file).IsError());
    EXPECT_TRUE(found) << id;
    return file;
  }

  runtime::ManualClock clock_;
  plfsBackupArgs args_;
  JobManager::ArchiveIndexParam request_ = Request(kJob, CommandLine(kJob, kToken));
};

TEST_F(HypervisorViewTest, StreamIdNamesTimeClientAndJob) {
  I2::HyperVisorViewGenerator generator(request_, &args_, backupClient_.get());
  EXPECT_EQ(generator.GenerateStreamId(), kStreamId);
  EXPECT_FALSE(generator.IsSnapBackup());
  I2::ArchiveRequest::SetSnap(request_, 0);
  // An explicit 0 has to give the same answer as the unset field checked just before. The
  // generator gets no client here because this question is answered from the request alone.
  EXPECT_FALSE(I2::HyperVisorViewGenerator(request_, &args_, nullptr).IsSnapBackup());
  I2::ArchiveRequest::SetSnap(request_, 1);
  EXPECT_TRUE(I2::HyperVisorViewGenerator(request_, &args_, nullptr).IsSnapBackup());
}

TEST_F(HypervisorViewTest, NoVirtualMachinesGiveTheRootFolderAlone) {
  AddViewGroup();
  // The vector starts with an unrelated id to show that the generator appends: 3 stays in place
  // and the new id is ids[1].
  std::vector<unsigned int> ids{3};
  CZuError err = Generate(ids);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  ASSERT_EQ(ids.size(), 2u) << "one id appended";
  const std::vector<ViewItem> items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, "\\");
  EXPECT_EQ(items[0].flags, 0x1);
  EXPECT_EQ(items[0].afileId, ids[1]);
  EXPECT_EQ(items[0].size, -1) << "the root has no size";
  EXPECT_EQ(items[0].third, 9) << "the archive group's copy id";
  EXPECT_EQ(items[0].mark, 1);
  EXPECT_FALSE(items[0].hasDescription);
  // The GUIDs are not known in advance, so only their presence is checked here; the next test
  // compares them between two views.
  EXPECT_FALSE(items[0].objectGuid.empty());
  EXPECT_FALSE(items[0].versionGuid.empty());

  const SiteArchiveFile afile = Afile(ids[1]);
  EXPECT_EQ(afile.name, "HyperVisorIndex");
  EXPECT_EQ(afile.state, "closed");
  EXPECT_EQ(afile.jobId, kJob);
  EXPECT_EQ(afile.groupNumber, 5u);
  EXPECT_EQ(afile.dataType, 2);
  EXPECT_EQ(afile.appId, 12u);
  EXPECT_EQ(afile.itemCount, 0u);

  // The stream folder lists the new archive file.
  Indexing::StreamDirInfo dirInfo;
  ASSERT_FALSE(I2::StreamDirInfoFileLocker::read(JobLogDir() + "/bs/" + kStreamId, dirInfo)
                   .IsError());
  EXPECT_EQ(dirInfo.getlistuint(3, 6, Indexing::StreamDirInfo::kTag, 0x91de96, true),
            std::vector<unsigned int>{ids[1]});
}

TEST_F(HypervisorViewTest, FoldersOfTheListedMachines) {
  AddViewGroup();
  // The skipped machine stands between two listed ones, so stopping at it would lose guid-b as
  // well. The expected result is the root, guid-a and guid-b.
  ListVms({Vm("guid-a", "grp-a", 500, true), Vm("guid-skip", "grp-s", 0, false, true),
           Vm("guid-b", "grp-b", 700, false)});
  std::vector<unsigned int> ids;
  CZuError err = Generate(ids);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  ASSERT_EQ(ids.size(), 1u);
  const std::vector<ViewItem> items = Items();
  ASSERT_EQ(items.size(), 3u) << "the skipped machine gets no folder, the next one does";
  const ViewItem& root = items[0];
  struct Case {
    const char* path;
    const char* guid;
    const char* group;
    int64_t size;
  };
  const Case cases[] = {{"\\guid-a", "guid-a", "grp-a", 500}, {"\\guid-b", "guid-b", "grp-b", 0}};
  for (size_t i = 0; i < 2; ++i) {
    const ViewItem& item = items[i + 1];
    const Case& c = cases[i];
    EXPECT_EQ(item.path, c.path);
    // Machine folders carry 0x10 in addition to the 0x1 that the root folder has alone.
    EXPECT_EQ(item.flags, 0x11);
    EXPECT_EQ(item.afileId, ids[0]);
    EXPECT_EQ(item.size, c.size) << "size counts only when its presence is set";
    EXPECT_EQ(item.vmGuid, c.guid);
    EXPECT_EQ(item.dbGroup, c.group);
    EXPECT_EQ(item.description, std::string("vm ") + c.guid);
    EXPECT_EQ(item.parentGuid, root.objectGuid);
    EXPECT_NE(item.objectGuid, root.objectGuid);
  }

  // A second view: a new archive file and stream, the same object GUIDs
  // for the same paths, new version GUIDs at a later time.
  clock_.Advance(std::chrono::seconds(5));
  // Five seconds on, the stream id begins with 1005, so the second view has a folder of its own
  // and the items read next cannot be mixed with those of the first.
  err = Generate(ids);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  const std::vector<ViewItem> again = Items("1005_client1_880");
  ASSERT_EQ(again.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again[i].objectGuid, items[i].objectGuid) << i;
    EXPECT_NE(again[i].versionGuid, items[i].versionGuid) << i;
  }
}

TEST_F(HypervisorViewTest, TheSnapshotFormForASnapshotJob) {
  AddViewGroup();
  struct Case {
    bool set;
    int64_t snap;
    int32_t dataType;
  };
  for (const Case& c : {Case{true, 1, 6}, Case{true, 0, 2}, Case{false, 0, 2}}) {
    // The request is built afresh each time; otherwise the snapshot value set by the case before
    // would still be there in the last case, which needs the field unset.
    request_ = Request(kJob, CommandLine(kJob, kToken));
    if (c.set) I2::ArchiveRequest::SetSnap(request_, c.snap);
    std::vector<unsigned int> ids;
    CZuError err = Generate(ids);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(Afile(ids[0]).dataType, c.dataType) << c.set << " " << c.snap;
    // The stream id has a resolution of one second, so the clock has to move for the next case to
    // get a stream of its own.
    clock_.Advance(std::chrono::seconds(1));
  }
}

TEST_F(HypervisorViewTest, FailuresAndTheirTexts) {
  // The list and the registered client are in place from the start, so the missing archive group
  // is the only reason for the first failure.
  ListVms({Vm("guid-a", "grp-a")});
  std::vector<unsigned int> ids;

  // No archive group: the archive file is refused.
  CZuError err = Generate(ids);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), -1);
  EXPECT_NE(err.AsString().find("Unable to create archive file for generating hypervisor view"),
            std::string::npos)
      << err.AsString();
  EXPECT_NE(ArchiveLog().find("Unable to create archive file for generating hypervisor view"),
            std::string::npos);

  // With the group present the archive file is no longer refused, and the failures that follow
  // come from the request for the machine list.
  AddViewGroup();
  // An unregistered client: the list is refused.
  TXBkpJobClient unregistered;
  err = Generate(ids, &unregistered);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), -1);
  EXPECT_NE(err.AsString().find("Request to fetch the lsit of VMs from JM failed"),
            std::string::npos)
      << err.AsString();
  // The log line and the returned error are worded separately, so each needs its own search text.
  EXPECT_NE(ArchiveLog().find("Request to fetch the list of VMs from JM failed"),
            std::string::npos);

  // An answer of another class.
  WrongAnswerJobClient wrong;
  err = Generate(ids, &wrong);
  EXPECT_NE(err.AsString().find("Request to fetch the lsit of VMs from JM failed"),
            std::string::npos);
  // The returned error is the same as for a refused list; only this log line, which names the
  // class and tag received, tells the two failures apart.
  EXPECT_NE(ArchiveLog().find("Incorrect response JobManager::VMInfoReq " +
                              std::to_string(JobManager::VMInfoReq::kTag) +
                              " received, expected 364246389"),
            std::string::npos)
      << ArchiveLog();
  // One check covers all three failures: none of them may have appended an id.
  EXPECT_TRUE(ids.empty());
}

// A job manager listing 50,000 machines: the view completes with a folder
// each, and the process stays under the view's memory aim of 128 MiB.
TEST_F(HypervisorViewTest, FiftyThousandMachinesFitTheMemoryAim) {
  AddViewGroup();
  std::vector<SiteJobVm> vms;
  for (int i = 0; i < 50000; ++i) vms.push_back(Vm("vm-" + std::to_string(i), "grp", i, true));
  ListVms(vms);
  // clear keeps the vector's storage, so shrink_to_fit is asked to release it. The figure checked
  // below is a peak for the whole process, and memory given back here can be used again by the
  // generator and does not add to it.
  vms.clear();
  vms.shrink_to_fit();
  std::vector<unsigned int> ids;
  CZuError err = Generate(ids);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  // One folder for each machine and the root make 50,001. Reading them all back happens before the
  // measurement, so its memory counts towards the limit too.
  EXPECT_EQ(Items().size(), 50001u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's own memory would count here.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives whole MiB: a peak of 131071 KiB
  // becomes 127 and passes, 131072 becomes 128 and fails.
  EXPECT_LT(usage.ru_maxrss / 1024, 128);
#endif
}

}  // namespace
}  // namespace archivetest
