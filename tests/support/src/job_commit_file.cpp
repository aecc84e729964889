#include "testsupport/job_commit_file.h"

#include <gtest/gtest.h>

#include "messages/message_classes.h"
#include "testsupport/file_text.h"

namespace testsupport {

std::string JobCommitXml(const std::vector<CommittedStream>& streams,
                         std::optional<int64_t> jobTime) {
  constexpr uint32_t kCommitTag = Indexing::JobCommit::kTag;
  constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
  std::vector<WQMessageBase> entries;
  for (const CommittedStream& s : streams) {
    Indexing::StreamFilesCount entry;
    entry.setstring(1, 1, s.stream, kCountTag, 0xbf78bb);
    entry.setstring(2, 5, s.second, kCountTag, 0x532ea0);
    entry.setstring(3, 9, s.third, kCountTag, 0x3bdaf8);
    entry.setint64(4, 13, s.logs, kCountTag, 0x66291);
    entries.push_back(entry);
  }
  Indexing::JobCommit commit;
  commit.setlistobject(1, 1, &entries, kCommitTag, 0x236ce4);
  if (jobTime) commit.setint64(4, 4, *jobTime, kCommitTag, 0x336a48);
  std::string xml;
  EXPECT_EQ(commit.serialize(xml, false), 0);
  return xml;
}

void WriteJobCommit(const std::string& path, const std::vector<CommittedStream>& streams,
                    std::optional<int64_t> jobTime) {
  WriteFileInPlace(path, JobCommitXml(streams, jobTime));
}

}  // namespace testsupport
