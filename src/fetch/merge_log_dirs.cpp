// Joining the two database folders of a job whose logs lie in two archive
// files: every stream of the first part that the second lacks is copied
// into it and added to its job-commit file.
#include <fcntl.h>
#include <unistd.h>


#include "fetch/log_fetcher.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/safe_names.h"

namespace I2 {

namespace {

constexpr uint32_t kCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;

CZuError ReadCommit(const std::string& folder, Indexing::JobCommit& commit) {
  CZuFile file;
  CZuError err = file.Open(CZuPath::Append(folder, JOB_COMMIT_FILE).str(), "r");
  if (err.IsError()) return err.Push(FX_HERE);
  const int read = commit.readXmlFromFile(&file);
  (void)file.Close();
  if (read != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to read job commit xml from [%s]",
                                   folder.c_str());
  return CZuError::Success();
}

// The three levels of an entry, each a safe path name.
CZuError Levels(const WQMessageBase& entry, std::string (&levels)[3]) {
  levels[0] = entry.getstring(1, 1, kCountTag, 0xbf78bb);
  levels[1] = entry.getstring(2, 5, kCountTag, 0x532ea0);
  levels[2] = entry.getstring(3, 9, kCountTag, 0x3bdaf8);
  for (const std::string& level : levels) {
    if (!Utils::IsSafePathName(level))
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid stream level [%s] in job commit file",
                                     level.c_str());
  }
  return CZuError::Success();
}

std::string StreamFolder(const std::string& dbFolder, const std::string (&levels)[3]) {
  return dbFolder + "/" + levels[0] + "/" + levels[1] + "/" + levels[2];
}

}  // namespace

CZuError LogFetcher::MergeLogsDirectories(const std::string& source, const std::string& target) {
  Indexing::JobCommit from, into;
  CZuError err = ReadCommit(source, from);
  if (err.IsError()) return err.Push(FX_HERE);
  err = ReadCommit(target, into);
  if (err.IsError()) return err.Push(FX_HERE);

  std::vector<WQMessageBase>& fromList = from.getlistobject(1, 1, kCommitTag, 0x236ce4, true);
  std::vector<WQMessageBase>& intoList = into.getlistobject(1, 1, kCommitTag, 0x236ce4, true);
  // Every level is checked before anything is copied.
  for (const std::vector<WQMessageBase>* list : {&fromList, &intoList}) {
    for (const WQMessageBase& entry : *list) {
      std::string levels[3];
      err = Levels(entry, levels);
      if (err.IsError()) return err.Push(FX_HERE);
    }
  }
  const size_t targetEntries = intoList.size();
  // A stream counts as merged once the job-commit file lists it: the file
  // is rewritten only after every copy, so a merge cut off is taken up
  // again in full.
  for (const WQMessageBase& entry : fromList) {
    std::string levels[3];
    (void)Levels(entry, levels);
    bool present = false;
    for (size_t i = 0; i < targetEntries && !present; ++i) {
      std::string have[3];
      (void)Levels(intoList[i], have);
      present = have[2] == levels[2] && have[0] == levels[0] && have[1] == levels[1];
    }
    if (present) continue;
    intoList.push_back(entry);
    const std::string folder = StreamFolder(target, levels);
    err = FXFolder::CreateDurably(folder);
    if (err.IsError()) return err.Push(FX_HERE);
    err = CZuDirectory::Copy(StreamFolder(source, levels), folder, false, "*", false);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  if (intoList.size() == targetEntries) return CZuError::Success();
  std::string xml;
  if (into.serialize(xml, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to serialize job commit xml for [%s]",
                                   target.c_str());
  // Readers see the old file or the whole new one.
  const std::string path = CZuPath::Append(target, JOB_COMMIT_FILE).str();
  const std::string temp = target + "/." + JOB_COMMIT_FILE + "." + std::to_string(::getpid()) + ".tmp";
  CZuFile file;
  err = file.Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!err.IsError()) err = file.Write(xml.data(), xml.size(), nullptr);
  CZuError closed = file.Close();
  if (!err.IsError()) err = closed;
  if (!err.IsError()) err = FXFile::PublishFile(temp, path);
  if (err.IsError()) {
    (void)CZuFile::Delete(temp, true);
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

}  // namespace I2
