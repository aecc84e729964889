// The backup engine on a sweep path: a collect file listing files of its own
// folder becomes one archive file whose item rows keep full paths and the
// media offset of each item's bytes (what the item callback is told); the
// creation time, restart context and flag word reach the archive manager;
// the index names every item in its index form; an item outside the folder
// or behind a link fails the archive file, as does a collect file reached
// through a link; one gone since the listing is left out.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/log_backup.h"
#include "archive_fixture.h"
#include "foundation/directory.h"
#include "foundation/string_util.h"
#include "foundation/utf8_names.h"

namespace {

using archivetest::ArchiveJobFixture;
using archivetest::kJob;

// Records what the engine tells it.
class RecordingCallback : public IBackupItemCallbackInterface {
 public:
  void pipelineSetupCallback(const std::string& text) override { pipelines.push_back(text); }
  void archFileCreateCallback(const ArchiveFileId_t& id) override { created.push_back(id); }
  bool itemBackupCallback(const std::string& path, unsigned long long offset) override {
    items.emplace_back(path, offset);
    // The item is recorded before the answer is given, so a refused item still shows up in items.
    return answer;
  }
  std::vector<std::string> pipelines;
  std::vector<ArchiveFileId_t> created;
  std::vector<std::pair<std::string, unsigned long long>> items;
  bool answer = true;
};

// Each test writes dumps below sweep_, runs BackUp, then compares three views of the result: the
// rows in store_, the bytes in the media file and what the callback recorded.
class SweptBackupTest : public ArchiveJobFixture {
 protected:
  void SetUp() override {
    ArchiveJobFixture::SetUp();
    // The base SetUp runs first, before Root() is used to build the sweep path.
    sweep_ = Root() + "/mnt/TX_APP_DUMPS/set";
    ASSERT_FALSE(CZuDirectory::Create(sweep_ + "/2026_01_01", true).IsError());
    RegisterClients(kJob);
  }

  std::string Write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // backup reads it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A missing file reads as "", just like an empty one, so a comparison with Read means
    // something only while the source file is still there.
    text << in.rdbuf();
    return text.str();
  }
  // The bytes of a media file at offset.
  std::string At(uint64_t afileId, uint64_t offset, size_t size) {
    std::ifstream in(Root() + "/media/" + std::to_string(afileId) + ".tar", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    // The buffer starts as size zero bytes and keeps that length, so a short read or a missing
    // media file leaves zeros that differ from the dump text expected.
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  }

  // Backs the collect file (listing lines) up as the file backup job does
  // and ends the backup; DoBackup's result.
  int BackUp(const std::vector<std::string>& lines, RecordingCallback& callback,
             DBLogBackupContext* context = nullptr) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    // The collect file lies in sweep_ itself, which makes that folder the one its items must
    // belong to. A second BackUp in the same test overwrites it.
    const std::string collect = Write(sweep_ + "/collecttot1.txf", text);
    I2::ClBackupLogs backup;
    // ParseArgs takes char pointers that are not const, so the words live in a local array that
    // lasts as long as the backup does.
    std::string words[] = {"fb", "-j", std::to_string(kJob), "-a", "2:12", "-jt", archivetest::kToken};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    EXPECT_EQ(backup.ParseArgs(static_cast<int>(argv.size()), argv.data()), 0);
    backup.setFSItemCallbackObj(&callback);
    backup.SetUseCTimeForArchiveFile(true);
    // This time, the flags 0x110, the application type 104 and the restart context 7 are values
    // the first test looks for in the stored record.
    backup.UseCTimeForArchiveFile(1700000123);
    backup.setArchiveFileName("DBLOGBACKUP");
    backup.setJobObject(backupClient_.get());
    backup.setJobControl(controlClient_.get());
    backup.setAppTypeId(104);
    initArgs_t args;
    args.dataType = 9;
    args.flags = 0x110;
    initRet_t ret;
    EXPECT_EQ(backup.Initialize(&args, &ret, false, backupClient_.get(), false, nullptr), 0);
    // EXPECT does not stop the function, and the lines below dereference the archive, so a failed
    // Initialize has to leave here.
    if (ret.archive == nullptr) return -1;
    ret.archive->SetRestartContext(7);
    // Taken before DoBackup so that Record finds the row of a failed backup too. It names the
    // first archive file only; when a collect file is split, the other ids come from
    // callback.created.
    afileId_ = ret.archive->GetArchiveFileId();
    ClBackupFile file(ret.archive, ret.jobControl);
    file.setDBLogBackupSweep();
    // The index is switched on only when a context is given, so tests that pass none check rows
    // and media alone.
    file.SetIndexV2Enabled(context != nullptr);
    backup.setDBLogBackupContext(context);
    backup.setBackupObject(&file);
    const int result = backup.DoBackup(collect);
    // Close runs after a failure too, and is told of it by the 1. The callback stays attached
    // until then, so anything reported during Close is still recorded.
    const int closed = backup.Close(result == 0 ? 0 : 1);
    backup.setFSItemCallbackObj(nullptr);
    // A DoBackup failure wins over the result of Close; a failing Close after a good backup is
    // returned as well.
    return result != 0 ? result : closed;
  }

  SiteArchiveFile Record() {
    bool found = false;
    SiteArchiveFile record;
    // These are EXPECTs because the function returns a value: a missing row fails the test but
    // still yields a default record.
    EXPECT_FALSE(store_->GetArchiveFile(afileId_, found, record).IsError());
    EXPECT_TRUE(found);
    return record;
  }

  std::string sweep_;
  uint64_t afileId_ = 0;
};

TEST_F(SweptBackupTest, ItemsKeepFullPathsAndTheirBytesLieAtTheOffsetsTheCallbackWasTold) {
  // One large dump of odd size, one short and one empty. The offsets of b and c depend on how the
  // bytes before them were laid out, and the empty file must still get a row and a callback.
  const std::string a = Write(sweep_ + "/2026_01_01/a.sql", std::string(70001, 'a'));
  const std::string b = Write(sweep_ + "/2026_01_01/b.sql", "second dump");
  const std::string c = Write(sweep_ + "/2026_01_01/c.sql", "");
  RecordingCallback callback;
  callback.answer = false;  // a refusal is logged and the backup goes on
  ASSERT_EQ(BackUp({a, b, c}, callback), 0);

  const SiteArchiveFile record = Record();
  EXPECT_EQ(record.state, "closed");
  EXPECT_EQ(record.name, "DBLOGBACKUP");
  EXPECT_EQ(record.createTime, 1700000123);
  EXPECT_EQ(record.restartContext, 7u);
  EXPECT_EQ(record.flags, 0x110u);
  EXPECT_EQ(record.appType, 104);
  ASSERT_EQ(callback.created.size(), 1u);
  EXPECT_EQ(callback.created[0].archiveFileId, afileId_);
  EXPECT_EQ(callback.pipelines.size(), 1u);

  std::vector<SiteArchiveItem> items;
  ASSERT_FALSE(store_->ListArchiveItems(afileId_, items).IsError());
  ASSERT_EQ(items.size(), 3u);
  ASSERT_EQ(callback.items.size(), 3u);
  // Rows and callback entries are compared index by index, so their order must agree too. Read
  // opens the stored path as it stands, which works only if the row kept the full path.
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].path);
    EXPECT_TRUE(items[i].swept);
    EXPECT_EQ(items[i].path, callback.items[i].first);
    EXPECT_EQ(items[i].dataOffset, callback.items[i].second);
    EXPECT_EQ(At(afileId_, items[i].dataOffset, items[i].size), Read(items[i].path));
  }
}

TEST_F(SweptBackupTest, WithTheIndexEachItemIsLoggedWithItsArchiveFileAndOffset) {
  const std::string a = Write(sweep_ + "/2026_01_01/a.sql", std::string(5000, 'a'));
  const std::string b = Write(sweep_ + "/2026_01_01/b.sql", "second dump");
  RecordingCallback callback;
  DBLogBackupContext context;
  context.text = "set-guid";
  ASSERT_EQ(BackUp({a, b}, callback, &context), 0);
  std::string logs;
  // Gathers the action logs of this set: files whose name starts with ActionLog_ (rfind at
  // position 0 is a prefix test) and whose path holds the context's text.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Root()))
    if (entry.path().filename().string().rfind("ActionLog_", 0) == 0 &&
        entry.path().string().find("set-guid") != std::string::npos)
      logs += Read(entry.path().string());
  ASSERT_EQ(callback.items.size(), 2u);
  for (const auto& [path, offset] : callback.items) {
    SCOPED_TRACE(path);
    EXPECT_NE(logs.find(path), std::string::npos);
    // Archive file and offset must stand together in one entry: for archive file 12 and offset 512
    // the text sought is "afile=12 offset=512".
    EXPECT_NE(logs.find("afile=" + std::to_string(afileId_) + " offset=" + std::to_string(offset)),
              std::string::npos);
  }
}

TEST_F(SweptBackupTest, TheIndexNamesEveryItemInAFormItsXmlCarriesThatGivesTheBytesBack) {
  // The first two names are not valid UTF-8, and the third holds control characters. The fourth
  // has a literal backslash followed by x41, which must not come back as "backA.sql". The last is
  // plain.
  const std::vector<std::string> names = {"\xFF\xFE.sql", "caf\xE9.sql", "tab\tctl\x01.sql",
                                          "back\\x41.sql", "A.sql"};
  std::vector<std::string> lines;
  for (const std::string& name : names)
    lines.push_back(Write(sweep_ + "/2026_01_01/" + name, "dump " + name));
  RecordingCallback callback;
  DBLogBackupContext context;
  context.text = "set-guid";
  ASSERT_EQ(BackUp(lines, callback, &context), 0);
  EXPECT_EQ(Record().state, "closed");
  ASSERT_EQ(callback.items.size(), lines.size());
  std::string logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Root()))
    if (entry.path().filename().string().rfind("ActionLog_", 0) == 0 &&
        entry.path().string().find("set-guid") != std::string::npos)
      logs += Read(entry.path().string());
  // Every item path the logs hold (UTF-8), read back from its index form.
  std::vector<std::string> indexed;
  const std::string attribute = "itemPath=\"";
  // Steps through every itemPath attribute, searching again from one past the last match. The
  // value ends at the next quote, so an index form holding a raw quote would be cut short and fail
  // the comparison below.
  for (size_t at = logs.find(attribute); at != std::string::npos;
       at = logs.find(attribute, at + 1)) {
    const size_t start = at + attribute.size();
    const std::string form = logs.substr(start, logs.find('"', start) - start);
    EXPECT_TRUE(fxnames::IsUtf8(form)) << form;
    std::string path;
    ASSERT_TRUE(fxnames::FromIndexForm(form, path)) << form;
    indexed.push_back(path);
  }
  // Comparing whole vectors demands each path exactly once and in the order of the collect file,
  // not just somewhere in the logs.
  EXPECT_EQ(indexed, lines);
}

TEST_F(SweptBackupTest, ItemsPerArchiveFileSplitsACollectFileIntoSeveralArchiveFiles) {
  // Five items at two for each archive file make 2 + 2 + 1, hence the three archive files expected
  // below.
  SetRegistry("Backup", "ItemsPerArchiveFile", "2");
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i)
    lines.push_back(Write(sweep_ + "/2026_01_01/" + std::to_string(i) + ".sql", std::string(i + 1, 'x')));
  RecordingCallback callback;
  DBLogBackupContext context;
  context.text = "set-guid";
  ASSERT_EQ(BackUp(lines, callback, &context), 0);
  ASSERT_EQ(callback.created.size(), 3u);
  size_t items = 0;
  for (const ArchiveFileId_t& id : callback.created) {
    bool found = false;
    SiteArchiveFile record;
    ASSERT_FALSE(store_->GetArchiveFile(id.archiveFileId, found, record).IsError());
    EXPECT_EQ(record.state, "closed");
    // BackUp sets the restart context on the first archive file only, so finding 7 on each one
    // shows that the later ones take it over.
    EXPECT_EQ(record.restartContext, 7u);
    std::vector<SiteArchiveItem> listed;
    ASSERT_FALSE(store_->ListArchiveItems(id.archiveFileId, listed).IsError());
    EXPECT_LE(listed.size(), 2u);
    for (const SiteArchiveItem& item : listed) {
      EXPECT_EQ(At(id.archiveFileId, item.dataOffset, item.size), Read(item.path));
      ++items;
    }
  }
  // The limit of two would also hold if an item were lost, so the total is checked as well.
  EXPECT_EQ(items, lines.size());
}

TEST_F(SweptBackupTest, MetadataLinesAreKeptAsTheyAreAndReachNoCallback) {
  const std::string outside = Write(Root() + "/secret.txt", "not for media");
  const std::string a = Write(sweep_ + "/2026_01_01/a.sql", "dump a");
  const std::string b = Write(sweep_ + "/2026_01_01/b.sql", "dump b");
  // The literal is split after \x12 because a hex escape takes every hex digit that follows, and B
  // is one. The y in the relative text below is not, so that one needs no split.
  const std::string plain = std::string(kDbLogBkpMetadataPrefix) + "22_A\x12" "B_C";
  // Texts naming paths: neither is read, both are kept as written.
  const std::string named = std::string(kDbLogBkpMetadataPrefix) + outside;
  const std::string relative = std::string(kDbLogBkpMetadataPrefix) + "22_../../x\x12y_z";
  // Metadata lines count towards the limit: five lines at three each make two archive files, while
  // the two real files alone would fit in one.
  SetRegistry("Backup", "ItemsPerArchiveFile", "3");
  RecordingCallback callback;
  DBLogBackupContext context;
  context.text = "set-guid";
  ASSERT_EQ(BackUp({plain, a, named, relative, b}, callback, &context), 0);

  EXPECT_EQ(callback.items.size(), 2u);
  for (const auto& [path, offset] : callback.items)
    EXPECT_EQ(path.find(kDbLogBkpMetadataPrefix), std::string::npos) << path;
  // Collected across the archive files in the order they were created, so the comparison below
  // also checks that the lines keep their order over the split.
  std::vector<std::string> kept;
  for (const ArchiveFileId_t& id : callback.created) {
    std::vector<SiteArchiveItem> listed;
    ASSERT_FALSE(store_->ListArchiveItems(id.archiveFileId, listed).IsError());
    for (const SiteArchiveItem& item : listed) {
      EXPECT_TRUE(item.swept);
      const std::string bytes = At(id.archiveFileId, item.dataOffset, item.size);
      if (IsDbLogBkpMetadataLine(item.path)) {
        // The media bytes of a metadata entry are the line itself, prefix included. For the text
        // that names secret.txt this shows that the path was stored and not the file's content.
        EXPECT_EQ(bytes, item.path);
        kept.push_back(item.path);
      } else {
        EXPECT_EQ(bytes, Read(item.path));
      }
    }
  }
  EXPECT_EQ(kept, (std::vector<std::string>{plain, named, relative}));
  EXPECT_EQ(callback.created.size(), 2u);
  std::string logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Root()))
    if (entry.path().filename().string().rfind("ActionLog_", 0) == 0)
      logs += Read(entry.path().string());
  // The index names each metadata entry in its printable form, by its own
  // archive file and offset.
  EXPECT_NE(logs.find(FXString::Printable(plain)), std::string::npos);
  EXPECT_NE(logs.find(a), std::string::npos);
}

TEST_F(SweptBackupTest, AnItemOutsideTheSweepPathOrBehindALinkFailsTheArchiveFile) {
  const std::string outside = Write(Root() + "/secret.txt", "not for media");
  const std::string inside = Write(sweep_ + "/2026_01_01/a.sql", "dump");
  // The folder link leads to Root(), so linked/secret.txt reaches the outside file through a
  // folder; l.sql reaches it as a link in the last place of the path.
  ASSERT_EQ(::symlink((Root()).c_str(), (sweep_ + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (sweep_ + "/2026_01_01/l.sql").c_str()), 0);
  // The dot-dot line begins with sweep_, so comparing prefixes would accept it, yet its four steps
  // up from 2026_01_01 end at Root(). The last case lies inside the sweep path but is a folder,
  // not a file.
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"outside", outside},
      {"dot-dot", sweep_ + "/2026_01_01/../../../../secret.txt"},
      {"folder link", sweep_ + "/linked/secret.txt"},
      {"file link", sweep_ + "/2026_01_01/l.sql"},
      {"a folder", sweep_ + "/2026_01_01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCallback callback;
    // The good item comes first, so exactly one callback shows that the backup got as far as the
    // bad line and never reported that one. Each pass gets a new archive file, and Record reads
    // its row.
    EXPECT_NE(BackUp({inside, c.line}, callback), 0);
    EXPECT_EQ(Record().state, "failed");
    EXPECT_EQ(callback.items.size(), 1u);
  }
}

TEST_F(SweptBackupTest, AListedFileGoneBeforeItsBackupIsLeftOutAndTheRestBackedUp) {
  const std::string a = Write(sweep_ + "/2026_01_01/a.sql", "dump a");
  const std::string b = Write(sweep_ + "/2026_01_01/b.sql", "dump b");
  RecordingCallback callback;
  // Two ways of being gone: the first file is missing from a folder that exists, while the third
  // line's folder 2026_01_02 was never made.
  ASSERT_EQ(BackUp({sweep_ + "/2026_01_01/removed.sql", a, sweep_ + "/2026_01_02/removed.sql", b},
                   callback),
            0);
  EXPECT_EQ(Record().state, "closed");
  std::vector<SiteArchiveItem> items;
  ASSERT_FALSE(store_->ListArchiveItems(afileId_, items).IsError());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, a);
  EXPECT_EQ(items[1].path, b);
  for (const SiteArchiveItem& item : items)
    EXPECT_EQ(At(afileId_, item.dataOffset, item.size), Read(item.path));
  ASSERT_EQ(callback.items.size(), 2u);
  // The second callback belongs to b, the fourth line: skipped lines leave no gap in the rows or
  // in the callback's list.
  EXPECT_EQ(callback.items[1].second, items[1].dataOffset);

  // An archive file whose every item was gone holds nothing: it is not
  // kept (the index of the job could not name it), and the backup goes on.
  RecordingCallback none;
  // This run moves afileId_ on to its own archive file, so the checks below concern the empty one.
  // The backup returns 0 although the record ends as failed.
  ASSERT_EQ(BackUp({sweep_ + "/2026_01_01/removed.sql"}, none), 0);
  EXPECT_EQ(Record().state, "failed");
  EXPECT_TRUE(none.items.empty());
  EXPECT_FALSE(std::filesystem::exists(Root() + "/media/" + std::to_string(afileId_) + ".tar"));
}

// A sweep path swapped for a link to a folder elsewhere: its collect file is
// not read through the link (a metadata line, kept without reading a file,
// would otherwise reach media), and the archive file fails.
TEST_F(SweptBackupTest, ACollectFileReachedThroughALinkIsNotRead) {
  const std::string elsewhere = Root() + "/elsewhere";
  // sweep_ keeps its spelling but now leads through a link. BackUp writes the collect file through
  // that link, so the file does exist and the failure cannot come from a missing one.
  std::filesystem::rename(sweep_, elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, sweep_);
  RecordingCallback callback;
  EXPECT_NE(BackUp({std::string(kDbLogBkpMetadataPrefix) + "22_A\x12" "B_C"}, callback), 0);
  EXPECT_EQ(Record().state, "failed");
  std::vector<SiteArchiveItem> listed;
  ASSERT_FALSE(store_->ListArchiveItems(afileId_, listed).IsError());
  // No rows at all: the metadata line in the collect file was not taken up before the failure.
  EXPECT_TRUE(listed.empty());
}

}  // namespace
