/*
 * Writes and reads the job-commit file as XML and gives names to the numbered fields of its
 * messages. JobCommitFields works on the commit message as a whole, and StreamCountFields on the
 * entries of the list that Counts returns. A caller fills a message through the setters and then
 * passes it to WriteJobCommitFile; ReadJobCommitFile fills one for the getters. A getter and its
 * setter use the same field number, tag and closing constant, so these must be changed together.
 */
#include "shipping/job_commit_file.h"

#include <fcntl.h>

#include "foundation/file.h"
#include "shipping/published_file.h"

namespace I2 {

namespace {

constexpr uint32_t kCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
// Owner read and write only: the file says which logs a job produced.
constexpr int kJobCommitMode = 0600;

}  // namespace

// Publish comes last: if the dump fails, the function returns before it and no incomplete file is
// put at path.
CZuError WriteJobCommitFile(const std::string& path, const Indexing::JobCommit& commit) {
  PublishedFile file;
  CZuError err = file.Create(path, kJobCommitMode);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!commit.dumpXmlToFile(&file.File()))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to dump job commit xml to file");
  err = file.Publish();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// A failed open keeps the file system's error, while content that cannot be parsed gives error 22
// with the reader's result code. Check the error before using commit.
CZuError ReadJobCommitFile(const std::string& path, Indexing::JobCommit& commit) {
  CZuFile file;
  CZuError err = file.Open(path, O_RDONLY, 0);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to open job commit file [%s]", path.c_str());
  const int result = commit.readXmlFromFile(&file);
  if (result != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to read job commit file [%s], result [%d]",
                                   path.c_str(), result);
  }
  return CZuError::Success();
}

namespace JobCommitFields {

// Returns the list itself, not a copy, so that a caller can clear and fill it in place, as
// GenCollectFile does.
std::vector<WQMessageBase>& Counts(WQMessageBase& commit) {
  return commit.getlistobject(1, 1, kCommitTag, 0x236ce4, true);
}
std::vector<unsigned int>& AfileIds(WQMessageBase& commit) {
  return commit.getlistuint(2, 2, kCommitTag, 0x215dd2, true);
}
void SetAfileIds(WQMessageBase& commit, const std::vector<unsigned int>& ids) {
  commit.setlistuint(2, 2, &ids, kCommitTag, 0x215dd2);
}
int64_t StartTime(const WQMessageBase& commit) { return commit.getint64(3, kCommitTag, 0x158a4f); }
int64_t JobTime(const WQMessageBase& commit) { return commit.getint64(4, kCommitTag, 0x336a48); }

// Flags are stored as 1 or 0 in 64-bit fields. Numbers 8, 10 and 11 take the three flags in order;
// 9 is not written here. The calls do not follow the numbers, so match each value by its number,
// not by its position.
void SetJobValues(WQMessageBase& commit, uint64_t startTime, uint64_t jobTime,
                  uint64_t thirdJobValue, bool quotaManagement, bool endUserErase, bool flagA,
                  bool flagB, bool flagC) {
  commit.setint64(4, 4, static_cast<int64_t>(jobTime), kCommitTag, 0x336a48);
  commit.setint64(3, 3, static_cast<int64_t>(startTime), kCommitTag, 0x158a4f);
  commit.setint64(5, 5, static_cast<int64_t>(thirdJobValue), kCommitTag, 0xadc965);
  commit.setint64(7, 7, endUserErase ? 1 : 0, kCommitTag, 0x280823);
  commit.setint64(6, 6, quotaManagement ? 1 : 0, kCommitTag, 0xc958d8);
  commit.setint64(8, 8, flagA ? 1 : 0, kCommitTag, 0x97781);
  commit.setint64(10, 10, flagB ? 1 : 0, kCommitTag, 0xbb4ecd);
  commit.setint64(11, 11, flagC ? 1 : 0, kCommitTag, 0x313456);
}

}  // namespace JobCommitFields

namespace StreamCountFields {

std::string StreamName(const WQMessageBase& count) {
  return count.getstring(1, 1, kCountTag, 0xbf78bb);
}
std::string SecondId(const WQMessageBase& count) {
  return count.getstring(2, 5, kCountTag, 0x532ea0);
}
std::string ComponentName(const WQMessageBase& count) {
  return count.getstring(3, 9, kCountTag, 0x3bdaf8);
}
// The field is 64 bits wide, but SetLogCount takes a 32-bit number, so what it stores comes back
// unchanged.
uint32_t LogCount(const WQMessageBase& count) {
  return static_cast<uint32_t>(count.getint64(13, kCountTag, 0x66291));
}
// Has no setter here: the collect walk reads it from a component's stream commit file and adds it
// to the job's total, not to the counts it puts in the job-commit file.
uint32_t ChunkCount(const WQMessageBase& count) {
  return static_cast<uint32_t>(count.getint64(15, kCountTag, 0x2b629f));
}
void SetStreamName(WQMessageBase& count, const std::string& name) {
  count.setstring(1, 1, name, kCountTag, 0xbf78bb);
}
void SetSecondId(WQMessageBase& count, const std::string& name) {
  count.setstring(2, 5, name, kCountTag, 0x532ea0);
}
void SetComponentName(WQMessageBase& count, const std::string& name) {
  count.setstring(3, 9, name, kCountTag, 0x3bdaf8);
}
// Passes two different numbers, 4 and 13; the getter above uses the second one.
void SetLogCount(WQMessageBase& count, uint32_t logs) {
  count.setint64(4, 13, logs, kCountTag, 0x66291);
}

}  // namespace StreamCountFields

}  // namespace I2
