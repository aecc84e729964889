// Valid-stream discovery over a job log directory laid out in this
// machine's index cache: the job-commit path, the full walk with its
// qualifying rules, temporary archive-file lists and refused names.
#include "shipping/valid_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "foundation/file.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_file_lockers.h"
#include "upload_fixture.h"

namespace shippingtest {
namespace {

using Lines = std::vector<std::string>;
// Each tag names the message type whose fields are read with it: the first for the reply itself,
// the second for one database entry inside it.
constexpr uint32_t kRespTag = Indexing::FetchValidStreamsResp::kTag;
constexpr uint32_t kDbStreamsTag = Indexing::DbStreams::kTag;

// Each test lays out files under jobDir_ with the helpers, then calls Find. The void helpers can
// use ASSERT macros, which return only from the helper itself; Find returns a CZuError, so it
// hands the error to the test instead.
class ValidStreamsTest : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    // Fills in jobDir_. The 1, backupSet_ and 42 given here must agree with the query fields
    // below, or discovery would look in a different directory from the one the helpers write to.
    ASSERT_FALSE(
        I2::IndexDirManager::Instance()->GetJobLogDir("", 1, backupSet_, 42, jobDir_, 0).IsError());
    query_.jobId = 42;
    query_.hubgroupId = 1;
    query_.backupSet = backupSet_;
  }

  // Creates the folder of one stream with its info file. The always-valid field is left unset, not
  // written as 0, when alwaysValid is false.
  void StreamFolder(const std::string& db, const std::string& stream, const Lines& components,
                    const std::vector<unsigned int>& ids, bool alwaysValid) {
    const std::string dir = jobDir_ + "/" + db + "/" + stream;
    std::filesystem::create_directories(dir);
    Indexing::StreamDirInfo info;
    constexpr uint32_t tag = Indexing::StreamDirInfo::kTag;
    info.getliststring(2, 5, tag, 0x42c824, true) = components;
    info.setlistuint(3, 6, &ids, tag, 0x91de96);
    if (alwaysValid) info.setint64(4, 7, 1, tag, 0xf0c0d2);
    ASSERT_FALSE(I2::StreamDirInfoFileLocker::write(dir, info).IsError());
  }

  static void WriteXml(const std::string& path, const WQMessageBase& message) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    CZuFile file;
    ASSERT_FALSE(file.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0644).IsError());
    ASSERT_TRUE(message.dumpXmlToFile(&file));
  }

  // Each entry of streams needs at least three parts, since they are indexed unchecked: the
  // stream, then the two halves that the answer joins with '*'.
  void JobCommit(const std::string& db, const std::vector<Lines>& streams) {
    Indexing::JobCommit commit;
    std::vector<WQMessageBase> counts;
    constexpr uint32_t tag = Indexing::StreamFilesCount::kTag;
    for (const Lines& parts : streams) {
      Indexing::StreamFilesCount count;
      count.setstring(1, 1, parts[0], tag, 0xbf78bb);
      count.setstring(2, 5, parts[1], tag, 0x532ea0);
      count.setstring(3, 9, parts[2], tag, 0x3bdaf8);
      counts.push_back(count);
    }
    commit.setlistobject(1, 1, &counts, Indexing::JobCommit::kTag, 0x236ce4);
    WriteXml(jobDir_ + "/" + db + "/" + I2::JOB_COMMIT_FILE, commit);
  }

  void TempList(const std::string& name, const std::vector<unsigned int>& ids) {
    Indexing::IdxTmpAfileList list;
    list.setlistuint(1, 1, &ids, Indexing::IdxTmpAfileList::kTag, 0x3ef62d);
    WriteXml(jobDir_ + "/" + I2::TEMP_AFILES_FOR_STREAM_PREFIX + name, list);
  }

  // Runs discovery; the answer as database -> stream ids, and the ids.
  CZuError Find(std::map<std::string, Lines>& dbs, std::vector<unsigned int>& ids) {
    Indexing::FetchValidStreamsResp reply;
    CZuError err = I2::FindValidStreams(query_, reply);
    // The reply is read even when discovery failed, so tests can check that a refused query yields
    // nothing. Entries are added to dbs without clearing it, so a caller that reuses the map must
    // clear it first, while ids is replaced on each call.
    for (const WQMessageBase& entry : reply.getlistobject(3, 6, kRespTag, 0xbd8df9, true)) {
      WQMessageBase copy = entry;
      dbs[copy.getstring(1, 1, kDbStreamsTag, 0x7c8416)] =
          copy.getliststring(2, 5, kDbStreamsTag, 0x99f557, true);
    }
    ids = reply.getlistuint(2, 5, kRespTag, 0x215dd2, true);
    return err;
  }

  std::string jobDir_;
  I2::ValidStreamsQuery query_;
};

// No helper has run, so there is nothing to discover, and that must count as success with empty
// results, not as an error.
TEST_F(ValidStreamsTest, AJobWithoutALogDirectoryHasNoStreams) {
  std::map<std::string, Lines> dbs;
  std::vector<unsigned int> ids;
  ASSERT_FALSE(Find(dbs, ids).IsError());
  EXPECT_TRUE(dbs.empty());
  EXPECT_TRUE(ids.empty());
}

// The commit entry {"s1", "n1", "c1"} comes back as "s1*n1*c1", and the database name itself
// closes the list. The always-valid stream in dbB would show up in a full walk, so its absence
// proves that the walk was not taken.
TEST_F(ValidStreamsTest, ANamedDatabaseWithACommitFileIsAnsweredFromItAlone) {
  JobCommit("dbA", {{"s1", "n1", "c1"}, {"s2", "n1", "c2"}});
  StreamFolder("dbB", "s9", {"n1*c1"}, {}, true);
  query_.dbName = "dbA";
  std::map<std::string, Lines> dbs;
  std::vector<unsigned int> ids;
  ASSERT_FALSE(Find(dbs, ids).IsError());
  EXPECT_EQ(dbs, (std::map<std::string, Lines>{{"dbA", {"s1*n1*c1", "s2*n1*c2", "dbA"}}}));
  EXPECT_TRUE(ids.empty());

  // Opening the stream truncates the good file, and the temporary closes at the end of the
  // statement, so the broken text is on disk before Find runs. An unreadable commit file must give
  // an error, not a fall back to the walk.
  std::ofstream(jobDir_ + "/dbA/" + I2::JOB_COMMIT_FILE) << "<not a job commit";
  dbs.clear();
  EXPECT_TRUE(Find(dbs, ids).IsError());
}

TEST_F(ValidStreamsTest, TheWalkListsQualifyingStreamsOfEveryDatabase) {
  query_.jobAfileIds = {5, 6, 7};
  // One qualifying stream gives one entry per component, so three here. Ids 5 and 6 reach the
  // answer; 7 is in the job's list but in no folder, so it does not.
  StreamFolder("dbA", "s1", {"n1*c1", "n1*c2", "n2*c1"}, {6, 5}, false);  // two ids in the list
  StreamFolder("dbA", "s2", {"n1*c1"}, {8, 9}, false);                    // none in the list
  StreamFolder("dbA", "s3", {"n3*c3"}, {}, true);                         // always valid
  StreamFolder("dbB", "s4", {"n1*c1"}, {10}, false);                      // a db of nothing
  // A folder without an info file and a plain file beside the databases must be passed over
  // without failing the walk.
  std::filesystem::create_directories(jobDir_ + "/dbA/no-info");
  std::ofstream(jobDir_ + "/stray.txt") << "neither a list nor a folder";
  // Ids from these lists are not filtered by jobAfileIds: 30 and 1 are absent there yet expected
  // below.
  TempList("1", {30, 6});
  TempList("2", {30, 1});
  query_.dbName = "dbB";  // named, but without a commit file: the full walk

  std::map<std::string, Lines> dbs;
  std::vector<unsigned int> ids;
  ASSERT_FALSE(Find(dbs, ids).IsError());
  // Checked before the lookup below, because operator[] would insert a missing dbA. The only
  // stream of dbB does not qualify, so that database gets no entry at all.
  ASSERT_EQ(dbs.size(), 1u);
  Lines streams = dbs["dbA"];
  // Streams are sorted because directory order is not fixed. The ids are compared as returned, so
  // they must arrive ascending and without duplicates: {5, 6} merged with {30, 6} and {30, 1}
  // gives {1, 5, 6, 30}.
  std::sort(streams.begin(), streams.end());
  EXPECT_EQ(streams, (Lines{"s1*n1*c1", "s1*n1*c2", "s1*n2*c1", "s3*n3*c3"}));
  EXPECT_EQ(ids, (std::vector<unsigned int>{1, 5, 6, 30}));
}

// The always-valid stream gives a walk something to find, so an empty map shows that the name was
// refused before anything was listed.
TEST_F(ValidStreamsTest, NamesThatLeaveTheJobDirectoryAreRefused) {
  StreamFolder("dbA", "s3", {"n3*c3"}, {}, true);
  for (const std::string& db : {std::string(".."), std::string("a/b")}) {
    query_.dbName = db;
    std::map<std::string, Lines> dbs;
    std::vector<unsigned int> ids;
    EXPECT_TRUE(Find(dbs, ids).IsError()) << db;
    EXPECT_TRUE(dbs.empty()) << db;
  }
  // Cleared so that the backup set is the only bad name left in the query.
  query_.dbName.clear();
  query_.backupSet = "../" + backupSet_;
  std::map<std::string, Lines> dbs;
  std::vector<unsigned int> ids;
  EXPECT_TRUE(Find(dbs, ids).IsError());
}

}  // namespace
}  // namespace shippingtest
