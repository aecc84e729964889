/*
 * Builds job log directories on disk for the shipping tests, using the product's own message
 * classes and commit-file and directory-information writers. Component and StreamInfoFile create
 * the folders they need, so a test may call them in either order; TempAfileList relies on the job
 * directory being there already. ReaderOrder and ReadFile read results back. Failures are reported
 * as gtest failures of the running test, not returned.
 */
#include "job_dir_fixture.h"

#include <fcntl.h>

#include <fstream>
#include <sstream>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "indexutils/stream_file_lockers.h"
#include "indexutils/stream_ids.h"
#include "messages/message_classes.h"
#include "messages/message_file_handler.h"

namespace shippingtest {

std::string JobDirBuilder::Component(const std::string& db, const std::string& stream,
                                     const std::string& second, const std::string& third,
                                     uint32_t logs, uint32_t chunks) {
  const std::string dir = JobDir() + "/" + db + "/" + stream + "/" + second + "/" + third;
  EXPECT_FALSE(CZuDirectory::Create(dir, true).IsError());
  for (uint32_t i = 1; i <= logs; ++i)
    WriteLog(dir + "/" + I2::Utils::makeLogfileName(i), stream);
  // The commit file's log count is taken from the same value as the loop above: logs = 3 writes
  // files 1 to 3 and records 3. With logs = 0 the folder holds only a commit file that says 0.
  Indexing::StreamFilesCount count;
  count.setint64(4, 13, logs, Indexing::StreamFilesCount::kTag, 0x66291);
  count.setint64(5, 15, chunks, Indexing::StreamFilesCount::kTag, 0x2b629f);
  EXPECT_FALSE(I2::StreamCommitFileLocker::write(dir, count).IsError());
  return dir;
}

void JobDirBuilder::StreamInfoFile(const std::string& db, const std::string& stream,
                                   const std::vector<unsigned int>& afileIds, int64_t alwaysValid,
                                   const std::vector<std::string>& componentIds) {
  const std::string dir = JobDir() + "/" + db + "/" + stream;
  EXPECT_FALSE(CZuDirectory::Create(dir, true).IsError());
  Indexing::StreamDirInfo info;
  constexpr uint32_t kTag = Indexing::StreamDirInfo::kTag;
  info.setlistuint(3, 6, &afileIds, kTag, 0x91de96);
  info.setint64(4, 7, alwaysValid, kTag, 0xf0c0d2);
  // An empty list leaves the field unset. Ids pair a component's two folder names, as in "node1*a"
  // for node1/a.
  if (!componentIds.empty()) info.getliststring(2, 5, kTag, 0x42c824, true) = componentIds;
  EXPECT_FALSE(I2::StreamDirInfoFileLocker::write(dir, info).IsError());
}

void JobDirBuilder::TempAfileList(const std::string& name, const std::vector<unsigned int>& ids) {
  Indexing::IdxTmpAfileList list;
  list.setlistuint(1, 1, &ids, Indexing::IdxTmpAfileList::kTag, 0x3ef62d);
  std::string xml;
  ASSERT_EQ(list.serialize(xml, false), 0);
  std::ofstream(JobDir() + "/" + name) << xml;
}

std::vector<std::string> JobDirBuilder::ReaderOrder(const std::string& dir) {
  std::vector<std::string> names;
  CZuDirectory reader;
  EXPECT_FALSE(reader.Open(dir, "*", false).IsError());
  SZuDirEntry entry;
  // The end is signalled by done, tested before the name is taken, so that last call adds no
  // entry.
  bool done = false;
  while (!reader.GetEntry(&entry, done).IsError() && !done) names.push_back(entry.name.str());
  return names;
}

// A file that cannot be opened yields an empty string, so callers can poll for one not yet
// written.
std::string JobDirBuilder::ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void JobDirBuilder::WriteLog(const std::string& path, const std::string& stream) {
  CZuFile file;
  ASSERT_FALSE(file.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0644).IsError());
  WQMessageBaseFileHandler records(&file);
  Indexing::StreamInfo info;
  info.setstring(8, 14, stream, Indexing::StreamInfo::kTag, 0xbf78bb);
  // The header goes in first and carries the stream's name; a single command record follows it.
  Indexing::ActionLogHeader header;
  header.setObjectAccessor(info, 1, 1, Indexing::ActionLogHeader::kTag, 0xc4684e);
  ASSERT_EQ(records.AddObjectToFile(header), kWQObjOk);
  Indexing::IdxCommand command;
  command.setint64(1, 1, 1, Indexing::IdxCommand::kTag, 0xb25794);
  ASSERT_EQ(records.AddObjectToFile(command), kWQObjOk);
}

}  // namespace shippingtest
