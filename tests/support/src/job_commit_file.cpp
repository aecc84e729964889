/*
 * Writes and reads the commit document of a job: a list of streams with their counts, and
 * optionally the job's time. JobCommitXml makes the text, WriteJobCommit puts it in place through
 * a temporary file, and ReadJobCommitTime takes only the time back out.
 */
#include "testsupport/job_commit_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "messages/message_classes.h"
#include "testsupport/file_text.h"

namespace testsupport {

namespace {

constexpr uint32_t kStreamsHash = 0x236ce4;
// Used for writing and for reading the time, so both must keep the same value.
constexpr uint32_t kJobTimeHash = 0x336a48;

}  // namespace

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
  commit.setlistobject(1, 1, &entries, kCommitTag, kStreamsHash);
  // A time of 0 is written and differs from no time, which leaves the field out.
  if (jobTime) commit.setint64(4, 4, *jobTime, kCommitTag, kJobTimeHash);
  std::string xml;
  EXPECT_EQ(commit.serialize(xml, false), 0);
  return xml;
}

void WriteJobCommit(const std::string& path, const std::vector<CommittedStream>& streams,
                    std::optional<int64_t> jobTime) {
  WriteFileInPlace(path, JobCommitXml(streams, jobTime));
}

std::optional<int64_t> ReadJobCommitTime(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Indexing::JobCommit commit;
  // Three cases give no time: a file that cannot be opened, text that does not parse, and a commit
  // without the field. The stream is checked first, so a missing file is never parsed.
  if (!in || commit.unserialize(text.str()) != 0 ||
      !commit.isSet(4, Indexing::JobCommit::kTag, kJobTimeHash))
    return std::nullopt;
  return commit.getint64(4, Indexing::JobCommit::kTag, kJobTimeHash);
}

}  // namespace testsupport
