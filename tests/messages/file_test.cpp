// Messages in files: object files of framed records (clean end versus damage)
// and one message as a whole file.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/crc.h"
#include "foundation/file.h"
#include "foundation/os.h"
#include "message_fill.h"
#include "messages/message_classes.h"
#include "messages/message_file_handler.h"

namespace {

// Writes object files into a temporary folder, reads them back and checks which result code ends
// the reading. WriteAll frames messages through a WQMessageBaseFileHandler, Spit puts raw bytes in
// place when a test needs a damaged file, and ReadAll collects records until one read is not
// kWQObjOk and returns that code. Each helper opens the path anew, so a test can rewrite a file
// between two reads. Several tests run once plain and once with ReadAhead, and both passes must
// agree. The tests at the end store one message as the whole content of a file instead.
class ObjectFileTest : public MessagesTempDir {
 protected:
  std::string Slurp(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Spit(const std::string& path, const std::string& bytes) const {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it. Truncating matters because tests reuse one path in a loop with
    // shorter and longer content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Appends each message to a new file at `path`.
  void WriteAll(const std::string& path, const std::vector<std::unique_ptr<WQMessageBase>>& all) {
    CZuFile file;
    // A failed ASSERT returns from this helper only; the calling test goes on with whatever the
    // file then holds.
    ASSERT_FALSE(file.Open(path, "w").IsError());
    WQMessageBaseFileHandler handler(&file);
    for (const auto& message : all) ASSERT_EQ(handler.AddObjectToFile(*message), kWQObjOk);
  }

  // Reads every record of the file (through the read-ahead window when
  // readAhead); the result of the read that stopped.
  int ReadAll(const std::string& path, std::vector<std::unique_ptr<WQMessageBase>>& out,
              bool readAhead = false) {
    CZuFile file;
    // EXPECT is used because ASSERT compiles only in functions that return void, and this one
    // returns the result code.
    EXPECT_FALSE(file.Open(path, "r").IsError());
    WQMessageBaseFileHandler handler(&file);
    if (readAhead) handler.ReadAhead();
    for (;;) {
      // A non-null marker that is never dereferenced: a failed read must set the pointer to null
      // itself, which a variable starting at null could not show.
      WQMessageBase* message = reinterpret_cast<WQMessageBase*>(1);
      int rc = handler.GetObjectFromFile(message);
      if (rc != kWQObjOk) {
        EXPECT_EQ(message, nullptr);
        return rc;
      }
      // A message read successfully belongs to the caller, so it goes straight into a unique_ptr.
      out.emplace_back(message);
    }
  }

  // The order is relied upon: tests take element 0 for the first record, append element 1, and
  // drop the last one to get a shorter file.
  static std::vector<std::unique_ptr<WQMessageBase>> Sample() {
    std::vector<std::unique_ptr<WQMessageBase>> all;
    all.emplace_back(new Common::Ack());
    all.emplace_back(new Indexing::StreamInfo());
    all.emplace_back(new Indexing::IdxLiveUpdateReq());
    for (auto& m : all) FillAll(*m, 2);
    return all;
  }
};

TEST_F(ObjectFileTest, EveryClassRoundTripsAndTheEndIsClean) {
  std::vector<std::unique_ptr<WQMessageBase>> written;
  // Walking the catalogue means a class added there is covered here without a change to this test.
  for (const WQClassInfo& cls : WQCatalogue::Classes()) {
    written.emplace_back(cls.make());
    FillAll(*written.back(), 9);
  }
  WriteAll(At("all.al"), written);

  for (bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead);
    std::vector<std::unique_ptr<WQMessageBase>> read;
    EXPECT_EQ(ReadAll(At("all.al"), read, readAhead), kWQObjEnd);
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) EXPECT_TRUE(SameFields(*written[i], *read[i]));
  }
}

// Records on both sides of the window's edges and one larger than the
// window read back as written.
TEST_F(ObjectFileTest, ReadAheadCrossesWindowEdges) {
  std::vector<std::unique_ptr<WQMessageBase>> written;
  size_t bytes = 0;
  // The sum counts serialised text without the frame around each record, so the file holds at
  // least as much as the two windows asked for.
  for (int i = 0; bytes < 2 * kWQReadAheadBytes; ++i) {
    written.emplace_back(new Indexing::StreamInfo());
    // Changing the seed changes the length of the strings, so record borders do not fall at a
    // regular distance.
    FillAll(*written.back(), i);
    std::string text;
    ASSERT_EQ(written.back()->serialize(text, false), 0);
    bytes += text.size();
    if (i == 3) {
      auto big = std::make_unique<Indexing::IdxTmpAfileList>();
      // A quarter as many ids as the window has bytes is enough: an item such as <item v="0"/>
      // takes 13 bytes, so the list alone fills more than three windows.
      std::vector<unsigned int> ids(kWQReadAheadBytes / 4);
      for (size_t id = 0; id < ids.size(); ++id) ids[id] = static_cast<unsigned int>(id * 7919);
      // The arguments are ordinal, schema index, value, owner tag and field hash. All of the
      // address must fit the field, or the setter changes nothing and the size check below fails.
      big->setlistuint(1, 1, &ids, Indexing::IdxTmpAfileList::kTag, 0x3ef62d);
      ASSERT_EQ(big->serialize(text, false), 0);
      ASSERT_GT(text.size(), kWQReadAheadBytes);
      bytes += text.size();
      written.push_back(std::move(big));
    }
  }
  WriteAll(At("long.al"), written);
  std::vector<std::unique_ptr<WQMessageBase>> read;
  EXPECT_EQ(ReadAll(At("long.al"), read, true), kWQObjEnd);
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < read.size(); ++i) EXPECT_TRUE(SameFields(*written[i], *read[i]));
}

// Records appended after the reader began, as to a log still written, are
// read as without read-ahead.
TEST_F(ObjectFileTest, ReadAheadSeesRecordsAppendedMeanwhile) {
  auto sample = Sample();
  for (bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead);
    std::vector<std::unique_ptr<WQMessageBase>> first;
    first.emplace_back(new Common::Ack());
    FillAll(*first[0], 5);
    // Mode "w" empties the file, so the second pass does not see the records the first one
    // appended.
    WriteAll(At("live.al"), first);
    CZuFile file;
    ASSERT_FALSE(file.Open(At("live.al"), "r").IsError());
    WQMessageBaseFileHandler reader(&file);
    if (readAhead) reader.ReadAhead();
    WQMessageBase* read = nullptr;
    ASSERT_EQ(reader.GetObjectFromFile(read), kWQObjOk);
    delete read;
    // Meeting the end must not finish the reader for good: the same handler is asked again once
    // more records are there.
    EXPECT_EQ(reader.GetObjectFromFile(read), kWQObjEnd);
    {
      CZuFile more;
      // "r+" keeps the record already in the file. The writer has read nothing, so the reader
      // below finds the new records only if AddObjectToFile goes to the end of the file by itself.
      ASSERT_FALSE(more.Open(At("live.al"), "r+").IsError());
      WQMessageBaseFileHandler writer(&more);
      for (const auto& message : sample) ASSERT_EQ(writer.AddObjectToFile(*message), kWQObjOk);
    }
    for (const auto& message : sample) {
      ASSERT_EQ(reader.GetObjectFromFile(read), kWQObjOk);
      std::unique_ptr<WQMessageBase> owned(read);
      EXPECT_TRUE(SameFields(*message, *owned));
    }
    EXPECT_EQ(reader.GetObjectFromFile(read), kWQObjEnd);
  }
}

// A reader that reads ahead has the file's position ahead of its records:
// appends and the search for the next record are refused.
TEST_F(ObjectFileTest, ReadAheadRefusesAppendAndSearch) {
  auto sample = Sample();
  std::vector<std::unique_ptr<WQMessageBase>> first;
  // The move leaves sample[0] null; only sample[1] is used from here on.
  first.push_back(std::move(sample[0]));
  WriteAll(At("log.al"), first);
  CZuFile file;
  ASSERT_FALSE(file.Open(At("log.al"), "r+").IsError());
  WQMessageBaseFileHandler handler(&file);
  handler.ReadAhead();
  WQMessageBase* header = nullptr;
  ASSERT_EQ(handler.GetObjectFromFile(header), kWQObjOk);
  delete header;
  // The file is open for writing and would take the record without read-ahead, as
  // AddAppendsAfterWhatWasRead shows, so the refusal comes from ReadAhead alone.
  EXPECT_EQ(handler.AddObjectToFile(*sample[1]), kWQObjNoFile);
  int64_t next = 0;
  bool cutShort = true;
  EXPECT_EQ(handler.FindNextRecord(0, next, cutShort), kWQObjNoFile);
}

TEST_F(ObjectFileTest, RecordCutShortAtAnyByteIsDamage) {
  auto all = Sample();
  WriteAll(At("whole.al"), all);
  all.pop_back();
  WriteAll(At("two.al"), all);
  const std::string whole = Slurp(At("whole.al"));
  const std::string two = Slurp(At("two.al"));
  ASSERT_LT(two.size(), whole.size());
  // Shows that the shorter file is an exact prefix of the longer one, which is what lets
  // two.size() serve as the border of the third record.
  ASSERT_EQ(whole.compare(0, two.size(), two), 0);

  // The first cut falls exactly between two records and is a clean end. If two.al had 900 bytes
  // and whole.al 1400, cut 900 would give kWQObjEnd and cuts 901 to 1399 would give kWQObjDamaged.
  for (size_t cut = two.size(); cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    Spit(At("cut.al"), whole.substr(0, cut));
    for (bool readAhead : {false, true}) {
      std::vector<std::unique_ptr<WQMessageBase>> read;
      EXPECT_EQ(ReadAll(At("cut.al"), read, readAhead),
                cut == two.size() ? kWQObjEnd : kWQObjDamaged);
      // The whole records ahead of the damage are still delivered.
      EXPECT_EQ(read.size(), 2u);
    }
  }
}

// Damaged bytes count at least the records they held: chained frames,
// plus one for what is left when the chain breaks.
TEST_F(ObjectFileTest, DamagedBytesCountTheRecordsTheyHeldAtLeast) {
  auto all = Sample();
  WriteAll(At("three.al"), all);
  const std::string three = Slurp(At("three.al"));
  std::vector<int64_t> starts{0};  // each record's offset, then the end
  // A running sum: records of 100, 300 and 200 bytes would give starts 0, 100, 400 and 600. The
  // check below confirms that nothing lies between records.
  for (const auto& message : all) starts.push_back(starts.back() + WQMessageBaseFileHandler::RecordBytes(*message));
  const int64_t end = starts.back();
  ASSERT_EQ(end, static_cast<int64_t>(three.size()));
  // The first record torn short, the two others written behind it.
  const std::string torn = three.substr(0, static_cast<size_t>(starts[1]) / 2) +
                           three.substr(static_cast<size_t>(starts[1]));
  // The torn header still claims the full length, so the jump over it lands off the start of a
  // record. That makes one frame plus one for the rest, hence 2 expected although parts of three
  // records are there.
  const int64_t tornEnd = static_cast<int64_t>(torn.size());
  std::string noMagic = three;
  // Turns the W that opens the second record into a w. The first frame counts, the chain breaks
  // there, and the rest counts once, which gives 2.
  noMagic[static_cast<size_t>(starts[1])] ^= 0x20;
  // The range at to end is given in bytes of the file. Ending 3 bytes into the third record gives
  // two frames plus one for the remainder, and an empty range gives 0.
  struct Case {
    const char* name;
    std::string bytes;
    int64_t at, end, frames;
  } cases[] = {
      {"whole records", three, 0, end, 3},
      {"a stretch ending inside a record", three, 0, starts[2] + 3, 3},
      {"a torn record and two behind it", torn, 0, tornEnd, 2},
      {"a second magic flipped", noMagic, 0, end, 2},
      {"nothing", three, starts[1], starts[1], 0},
      {"a header's bytes short", three, starts[2], starts[2] + 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(At("count.al"), c.bytes);
    CZuFile file;
    ASSERT_FALSE(file.Open(At("count.al"), "r").IsError());
    WQMessageBaseFileHandler handler(&file);
    // Starting at -1 shows that the count is written even when the answer is 0.
    int64_t frames = -1;
    EXPECT_EQ(handler.CountFrames(c.at, c.end, frames), kWQObjOk);
    EXPECT_EQ(frames, c.frames);
  }
}

TEST_F(ObjectFileTest, DamagedBytesAreDamage) {
  std::vector<std::unique_ptr<WQMessageBase>> one;
  one.emplace_back(new Indexing::StreamInfo());
  FillAll(*one[0], 1);
  WriteAll(At("one.al"), one);
  const std::string good = Slurp(At("one.al"));
  // The offsets follow the frame: magic in bytes 0 to 3, length in 4 to 7, checksum from 8,
  // payload from 12. Each part is hit, as are the middle and the last byte of the record.
  for (size_t at : {size_t{0}, size_t{3}, size_t{4}, size_t{7}, size_t{8}, size_t{12},
                    good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(at);
    std::string bad = good;
    // XOR with a non-zero value changes the byte whatever it held.
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    Spit(At("bad.al"), bad);
    for (bool readAhead : {false, true}) {
      std::vector<std::unique_ptr<WQMessageBase>> read;
      EXPECT_EQ(ReadAll(At("bad.al"), read, readAhead), kWQObjDamaged);
    }
  }
}

TEST_F(ObjectFileTest, IntactRecordOfNoKnownClassIsUndecodable) {
  const std::string payload = "<Foo_Bar/>";
  std::string record = "WQOB";
  // The length is written lowest byte first: 10 bytes of payload give 0a 00 00 00.
  for (int i = 0; i < 4; ++i) record += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  CZuCRC32 crc;
  // The checksum runs over the four length bytes and then the payload, leaving out the magic. It
  // has to be right here, or the record would count as damaged before its class is looked at.
  crc.UpdateCRC32(record.data() + 4, 4);
  crc.UpdateCRC32(payload.data(), payload.size());
  for (int i = 0; i < 4; ++i) record += static_cast<char>((crc.GetCRC32() >> (8 * i)) & 0xff);
  Spit(At("odd.al"), record + payload);
  for (bool readAhead : {false, true}) {
    std::vector<std::unique_ptr<WQMessageBase>> read;
    EXPECT_EQ(ReadAll(At("odd.al"), read, readAhead), kWQObjUndecodable);
  }
}

TEST_F(ObjectFileTest, AddAppendsAfterWhatWasRead) {
  auto sample = Sample();
  std::vector<std::unique_ptr<WQMessageBase>> first;
  first.push_back(std::move(sample[0]));
  WriteAll(At("log.al"), first);
  {
    CZuFile file;
    ASSERT_FALSE(file.Open(At("log.al"), "r+").IsError());
    WQMessageBaseFileHandler handler(&file);
    WQMessageBase* header = nullptr;
    ASSERT_EQ(handler.GetObjectFromFile(header), kWQObjOk);
    delete header;
    ASSERT_EQ(handler.AddObjectToFile(*sample[1]), kWQObjOk);
  }
  std::vector<std::unique_ptr<WQMessageBase>> read;
  // A clean end with two records shows that the append began right behind the first one.
  EXPECT_EQ(ReadAll(At("log.al"), read), kWQObjEnd);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(SameFields(*sample[1], *read[1]));
}

// A disk that fills up part way through a record.
class FullDiskOs : public FXPosixOs {
 public:
  // Bytes the disk still takes: a negative value means no limit, and 0 makes each write fail with
  // ENOSPC.
  long budget = -1;
  ssize_t Write(int fd, const void* buffer, size_t len) override {
    if (budget == 0) {
      errno = ENOSPC;
      return -1;
    }
    // The write that meets the limit is shortened, and the one after it fails. With a budget of
    // 20, a write of 100 bytes stores 20 and leaves 0.
    if (budget > 0 && len > static_cast<size_t>(budget)) len = static_cast<size_t>(budget);
    // The guard keeps -1 at -1, so the unlimited state is never counted down.
    if (budget > 0) budget -= static_cast<long>(len);
    return FXPosixOs::Write(fd, buffer, len);
  }
};

TEST_F(ObjectFileTest, FailedWriteLeavesOnlyWholeRecords) {
  auto sample = Sample();
  CZuFile file;
  ASSERT_FALSE(file.Open(At("full.al"), "w").IsError());
  WQMessageBaseFileHandler handler(&file);
  ASSERT_EQ(handler.AddObjectToFile(*sample[0]), kWQObjOk);
  {
    FullDiskOs os;
    os.budget = 20;
    // Declared after os and therefore destroyed before it. The block ends before ReadAll, which
    // then works with the normal system calls.
    FXOsOverride use(os);
    EXPECT_EQ(handler.AddObjectToFile(*sample[1]), kWQObjIoError);
  }
  std::vector<std::unique_ptr<WQMessageBase>> read;
  // A clean end rather than damage means the bytes that did reach the file were taken back. The
  // first handler still has the file open, so this must hold without closing it.
  EXPECT_EQ(ReadAll(At("full.al"), read), kWQObjEnd);
  EXPECT_EQ(read.size(), 1u);
}

TEST_F(ObjectFileTest, HandlerWithoutFile) {
  WQMessageBaseFileHandler handler(nullptr);
  WQMessageBase* message = nullptr;
  EXPECT_EQ(handler.GetObjectFromFile(message), kWQObjNoFile);
  Common::Ack ack;
  EXPECT_EQ(handler.AddObjectToFile(ack), kWQObjNoFile);
}

using XmlFileTest = ObjectFileTest;

TEST_F(XmlFileTest, DumpReplacesTheWholeContent) {
  Indexing::JobCommit big;
  FillAll(big, 4);
  Indexing::JobCommit small;
  // A single field makes this text shorter than the one dumped before it; a dump that did not cut
  // the file would leave the tail of the big one behind.
  small.setint64(3, 3, 12, small.getTagID(), 0x158a4f);

  CZuFile file;
  ASSERT_FALSE(file.Open(At("commit"), O_RDWR | O_CREAT | O_TRUNC, 0707).IsError());
  ASSERT_TRUE(big.dumpXmlToFile(&file));
  ASSERT_TRUE(small.dumpXmlToFile(&file));

  Indexing::JobCommit read;
  // The target starts with other values in its fields, so the comparison fails if reading merges
  // into them instead of replacing them.
  FillAll(read, 7);
  ASSERT_EQ(read.readXmlFromFile(&file), 0);
  EXPECT_TRUE(SameFields(small, read));
  std::string text;
  ASSERT_EQ(small.serialize(text, false), 0);
  EXPECT_EQ(Slurp(At("commit")), text);
}

TEST_F(XmlFileTest, UnreadableFileLeavesTheMessage) {
  // The text is well formed and names the right class; only the value of startTime is no number,
  // so the result is a bad field and not bad text.
  Spit(At("junk"), "<Indexing_JobCommit startTime=\"x\"/>");
  CZuFile junk;
  ASSERT_FALSE(junk.Open(At("junk"), "r").IsError());
  Indexing::JobCommit commit;
  commit.setint64(3, 3, 8, commit.getTagID(), 0x158a4f);
  EXPECT_EQ(commit.readXmlFromFile(&junk), kWQXmlBadField);
  EXPECT_EQ(commit.readXmlFromFile(nullptr), kWQXmlFileError);
  CZuFile closed;
  EXPECT_EQ(commit.readXmlFromFile(&closed), kWQXmlFileError);
  EXPECT_FALSE(commit.dumpXmlToFile(&closed));
  // Two kinds of failure, bad content and a file that cannot be read, have passed by now, and the
  // value set at the start is still there.
  EXPECT_EQ(commit.getint64(3, commit.getTagID(), 0x158a4f), 8);
}

}  // namespace
