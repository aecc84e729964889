// Every writer of a file that a later step relies on publishes it durably:
// the bytes written, the temporary fsynced, renamed into place, the folder
// fsynced, in this order. The batched form (written unflushed, made durable
// later by one syncfs of the caller) is a row of its own, as is the form
// without the folder sync (for a file its owner rebuilds at its start).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backup/backup_base.h"
#include "foundation/directory.h"
#include "foundation/fx_file.h"
#include "indexutils/cache_walkers.h"
#include "indexutils/copy_missing_files.h"
#include "indexutils/stream_file_lockers.h"
#include "messages/message_classes.h"
#include "sevenzip/c7zip.h"
#include "shipping/job_commit_file.h"
#include "shipping/published_file.h"
#include "testsupport/publication_log.h"
#include "testsupport/temp_dir.h"

namespace {

// Runs each writer with a PublicationLog in place of the normal OS layer and compares the recorded
// steps with the expected ones. Both tests are tables: a row names the writer, holds a lambda that
// calls it and lists the steps in order. The first test follows one published file through its
// write, syncs and rename, the second the making and syncing of the folders around it. Inputs are
// prepared before the override starts, so they stay out of the log.
class DurablePublicationTest : public ::testing::Test {
 protected:
  std::string At(const std::string& relative) const { return dir_.Join(relative); }
  // Goes through the standard library and creates missing parent folders itself, so a test can
  // name a deep path straight away.
  void MakeFile(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(At(relative)).parent_path());
    std::ofstream(At(relative), std::ios::binary) << text;
  }
  // Runs the writer under the recording OS; the steps that put path in place.
  std::vector<std::string> StepsOf(const std::function<CZuError()>& writer,
                                   const std::string& path) {
    // A new log for each call, because several rows write the same path and their steps would
    // otherwise run together.
    PublicationLog os;
    CZuError err;
    {
      // The override ends with this block, so only the writer's own calls are recorded.
      FXOsOverride use(os);
      err = writer();
    }
    // This check does not stop the test: after a failed writer the steps it did take are still
    // returned and compared, which shows how far it got.
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return os.StepsOf(path);
  }

  // gtest builds a new fixture for each test, so the two tests never see each other's files.
  testsupport::TempDir dir_{"lm_publication"};
};

TEST_F(DurablePublicationTest, EveryWriterSyncsRenamesAndSyncsTheFolder) {
  // These are the inputs of the copying, listing and archiving rows and must exist before any row
  // runs.
  MakeFile("source/collecttot1.txf", "a\nb\n");
  MakeFile("stream/s1/c1/00000001.log", "log");
  const struct {
    const char* writer;  // who writes what through it
    std::string path;
    std::function<CZuError()> write;
    // Durable() stands for the full sequence. Two rows spell out a shorter one: a write and rename
    // without any sync, and a file sync and rename without the folder sync.
    std::vector<std::string> steps;
  } rows[] = {
      {"WriteFileIntoPlace (restart information, sweep and split collect files)",
       At("job/restart.info"),
       [&] { return FXFile::WriteFileIntoPlace(At("job/restart.info"), "1###state\n"); },
       PublicationLog::Durable()},
      {"WriteFileIntoPlace unsynced (sweep per-log metadata, one syncfs later)",
       At("job/meta.xml"),
       [&] { return FXFile::WriteFileIntoPlace(At("job/meta.xml"), "<m/>", false); },
       {"write", "rename"}},
      {"TXCopyFile (collect files and their job copies)", At("job/collecttot1.txf"),
       [&] { return FXFile::TXCopyFile(At("source/collecttot1.txf"), At("job/collecttot1.txf"), 0); },
       PublicationLog::Durable()},
      {"CZuDirectory::Copy (stream folders merged by a fetch)", At("merged/c1/00000001.log"),
       [&] {
         return CZuDirectory::Copy(At("stream/s1/c1"), At("merged/c1"), false, "*", false);
       },
       PublicationLog::Durable()},
      {"PublishedFile (.liveLogProps, collect, held and pending records)", At("job/.liveLogProps"),
       [&] {
         // The bytes go in through File(), and the final name appears only with Publish. Each step
         // runs only if the one before it succeeded, so the first error is the one returned.
         I2::PublishedFile file;
         CZuError err = file.Create(At("job/.liveLogProps"), 0600);
         if (!err.IsError()) err = file.File().Write("props", 5, nullptr);
         if (!err.IsError()) err = file.Publish();
         return err;
       },
       PublicationLog::Durable()},
      {"PublishedFile without the folder sync (.liveLogProps after an append)",
       At("job/.liveLogProps"),
       [&] {
         // The path is the same as in the row above, so this rename replaces an existing file.
         // Passing false to Publish drops the last step, the folder sync.
         I2::PublishedFile file;
         CZuError err = file.Create(At("job/.liveLogProps"), 0600);
         if (!err.IsError()) err = file.File().Write("props", 5, nullptr);
         if (!err.IsError()) err = file.Publish(false);
         return err;
       },
       {"write", "fsync file", "rename"}},
      {"WriteJobCommitFile", At("job/jobCommit.xml"),
       [&] {
         Indexing::JobCommit commit;
         return I2::WriteJobCommitFile(At("job/jobCommit.xml"), commit);
       },
       PublicationLog::Durable()},
      {"GetDirectoryList (the collect file a cleanup deletes by)", At("job/collect.txt"),
       [&] {
         std::vector<std::string> list;
         return I2::Utils::GetDirectoryList(At("stream"), At("job/collect.txt"), list, -1,
                                            I2::Utils::DirectoryWalker, false, false);
       },
       PublicationLog::Durable()},
      {"StreamCommitFileLocker (a component's log count)", At("stream/s1/c1/StreamCommit.xml"),
       [&] {
         // The locker is given the component's folder and picks the file name itself, so the row's
         // path has to spell out StreamCommit.xml.
         Indexing::StreamFilesCount count;
         return I2::StreamCommitFileLocker::write(At("stream/s1/c1"), count);
       },
       PublicationLog::Durable()},
      {"CopyMissingFiles (index folders copied into place)", At("copied/c1/00000001.log"),
       [&] { return I2::Utils::CopyMissingFiles(At("stream/s1"), At("copied"), true); },
       PublicationLog::Durable()},
      {"C7zip (a collection)", At("job/collection.7z"),
       [&] {
         // Files are added only after Initialize has succeeded. The row watches the finished
         // archive, so the archiver's output must also be renamed into place and not written under
         // its final name.
         C7zip zip(At("").c_str(), C7zip::kFormat7z);
         std::map<std::wstring, std::wstring> notAdded;
         CZuError err = zip.Initialize();
         if (!err.IsError())
           err = zip.AddFilesToArchive(At("job/collection.7z"), {At("source")}, notAdded);
         return err;
       },
       PublicationLog::Durable()},
      {"StoreResults (the items of an archive file)", At("results/7.items"),
       [&] {
         // The folder and the number 7 make up the path results/7.items.
         StoreResults results(At("results"), 7);
         results.AddItem("/cache/a");
         // closeFile reports by an int, 0 for success, so a failure is turned into a CZuError to
         // fit the row's type.
         return results.closeFile() == 0
                    ? CZuError::Success()
                    : FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "closeFile failed");
       },
       PublicationLog::Durable()},
  };
  // The lambdas have not run yet, so the target folders can still be made here. The results folder
  // is left out because StoreResults makes its own.
  std::filesystem::create_directories(At("job"));
  std::filesystem::create_directories(At("copied"));
  std::filesystem::create_directories(At("merged/c1"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.writer);
    // Whole lists are compared, so a missing, extra or misplaced step fails the row.
    EXPECT_EQ(StepsOf(row.write, row.path), row.steps);
  }
}

// A folder made to receive published files has its own entry synced in its
// parent, each new level right after its mkdir; a folder already there is
// left as it is.
TEST_F(DurablePublicationTest, NewFoldersAreSyncedInTheirParents) {
  MakeFile("stream/s1/c1/00000001.log", "log");
  // With the target already there, CopyMissingFiles has only c1 to make, and the expected steps
  // start with that one mkdir.
  std::filesystem::create_directories(At("copied"));
  // The rows run in order and build on each other: the first makes made and made/one, so the
  // second has only made/two to create, and the third finds it there and must do nothing.
  const struct {
    const char* what;
    // Paths in the steps are relative to this folder, and a dot is the folder itself. With copied
    // as root, the entry of the new c1 is synced by "fsync .".
    std::string root;  // the steps are seen from here
    std::function<CZuError()> make;
    std::vector<std::string> steps;
  } rows[] = {
      {"a new folder and the missing one above it", At(""),
       [&] { return FXFolder::CreateDurably(At("made/one")); },
       {"mkdir made", "fsync .", "mkdir made/one", "fsync made"}},
      {"a new folder in one already there", At(""),
       [&] { return FXFolder::CreateDurably(At("made/two")); }, {"mkdir made/two", "fsync made"}},
      {"a folder already there", At(""), [&] { return FXFolder::CreateDurably(At("made/two")); },
       {}},
      {"a trailing separator", At(""), [&] { return FXFolder::CreateDurably(At("made/three/")); },
       {"mkdir made/three", "fsync made"}},
      // Then the folder syncs of the files published in them.
      {"CopyMissingFiles (index folders copied into place)", At("copied"),
       [&] { return I2::Utils::CopyMissingFiles(At("stream/s1"), At("copied"), true); },
       {"mkdir c1", "fsync .", "fsync c1"}},
      {"StoreResults (the folder of the items files)", At(""),
       [&] {
         // No item is added, yet the last expected step is a sync of results, so closing an empty
         // list must publish its file too.
         StoreResults results(At("results"), 8);
         return results.closeFile() == 0
                    ? CZuError::Success()
                    : FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "closeFile failed");
       },
       {"mkdir results", "fsync .", "fsync results"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new log per row, so the folders made by earlier rows do not show up in the steps of this
    // one.
    PublicationLog os;
    {
      FXOsOverride use(os);
      CZuError err = row.make();
      EXPECT_FALSE(err.IsError()) << err.AsString();
    }
    // FolderSteps gives only what was done to folders: the row that copies a log lists neither its
    // write nor its rename.
    EXPECT_EQ(os.FolderSteps(row.root), row.steps);
  }
}

}  // namespace
