#include "shipping/held_job_commits.h"

#include <fcntl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/connection_param.h"
#include "common/logging.h"
#include "common/names.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "network/host_names.h"
#include "shipping/log_file_type.h"
#include "shipping/published_file.h"
#include "shipping/upload_messages.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

constexpr char kFolder[] = "HeldJobCommits";
constexpr char kSuffix[] = ".held";
constexpr char kMagic[] = "held-job-commit 1";
constexpr size_t kSequenceDigits = 16;
constexpr uint32_t kReqTag = Indexing::TransferFileReq::kTag;

CZuError Folder(std::string& folder) {
  std::string temp;
  CZuError err = IndexDirManager::Instance()->GetIndexTempDir("", 1, temp, false);
  if (err.IsError()) return err.Push(FX_HERE);
  folder = CZuPath::Append(temp, kFolder).str();
  return CZuError::Success();
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const std::string code = text.substr(i + 1, 2);
    if (code == "25") out += '%';
    else if (code == "0A") out += '\n';
    else return false;
    i += 2;
  }
  return true;
}

// The sequence a record name carries; false for a name of another form.
bool SequenceOf(const std::string& name, uint64_t& sequence) {
  if (name.size() != kSequenceDigits + sizeof kSuffix - 1 ||
      name.compare(kSequenceDigits, std::string::npos, kSuffix) != 0)
    return false;
  sequence = 0;
  for (size_t i = 0; i < kSequenceDigits; ++i) {
    const char c = name[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (digit < 0) return false;
    sequence = (sequence << 4) | static_cast<uint64_t>(digit);
  }
  return true;
}

CZuError Unreadable(const std::string& recordPath, const char* what) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The held job-commit record [%s] cannot be read: %s",
                                 recordPath.c_str(), what);
}

}  // namespace

HeldJobCommits& HeldJobCommits::Instance() {
  static HeldJobCommits* const instance = new HeldJobCommits();
  return *instance;
}

CZuError HeldJobCommits::ListRecords(std::vector<std::string>& recordPaths) {
  recordPaths.clear();
  std::string folder;
  CZuError err = Folder(folder);
  bool exists = false;
  if (!err.IsError()) err = CZuPath::Exists(folder, exists);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!exists) return CZuError::Success();
  std::vector<std::pair<uint64_t, std::string>> found;
  CZuDirectory dir;
  err = dir.Open(folder, std::string("*") + kSuffix, false);
  if (err.IsError()) return err.Push(FX_HERE);
  for (;;) {
    SZuDirEntry entry;
    bool done = false;
    err = dir.GetEntry(&entry, done);
    if (err.IsError()) return err.Push(FX_HERE, "Failed to list [%s]", folder.c_str());
    if (done) break;
    uint64_t sequence = 0;
    // Temporaries of a cut-off write begin with a dot and never match.
    if (entry.isDirectory || !SequenceOf(entry.name.c_str(), sequence)) continue;
    found.emplace_back(sequence, CZuPath::Append(folder, entry.name.c_str()).str());
  }
  std::sort(found.begin(), found.end());
  for (auto& [sequence, path] : found) recordPaths.push_back(std::move(path));
  return CZuError::Success();
}

CZuError HeldJobCommits::ReadRecord(const std::string& recordPath, HeldJobCommit& commit) {
  CZuFile file;
  std::string text;
  CZuError err = file.Open(recordPath, O_RDONLY, 0);
  if (!err.IsError()) err = file.ReadWholeFile(text);
  if (err.IsError()) return err.Push(FX_HERE, "Held job-commit record [%s]", recordPath.c_str());
  std::vector<std::string> lines;
  size_t at = 0;
  for (int n = 0; n < 4; ++n) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return Unreadable(recordPath, "it ends early");
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines[0] != kMagic) return Unreadable(recordPath, "it is not a held job-commit record");
  if (!Unescape(lines[1], commit.targetHost) || !Unescape(lines[2], commit.sourceDir) ||
      !Unescape(lines[3], commit.destinationDir) || commit.targetHost.empty() ||
      commit.sourceDir.empty() || commit.destinationDir.empty())
    return Unreadable(recordPath, "a place it names is damaged");
  Indexing::TransferFileReq request;
  if (request.unserialize(text.substr(at)) != 0)
    return Unreadable(recordPath, "its announcement is damaged");
  const WQMessageBase* info = request.getObjectAccessor(
      true, false, 3, 6, kReqTag, 0xc4684e, Indexing::StreamInfo::kModule,
      Indexing::StreamInfo::kNumber);
  if (info == nullptr) return Unreadable(recordPath, "it carries no stream description");
  static_cast<WQMessageBase&>(commit.streamInfo) = *info;
  commit.engineTypes.clear();
  for (int type : request.getlistint(4, 7, kReqTag, 0x853c3c, true))
    commit.engineTypes.push_back(static_cast<App::IdxDbEngineType>(type));
  commit.recordPath = recordPath;
  return CZuError::Success();
}

CZuError HeldJobCommits::Hold(HeldJobCommit& commit) {
  Indexing::TransferFileReq request;
  UploadMessages::FillTransferFileReq(request, Indexing::LOG_FILE_TYPE_JOB_COMMIT,
                                      JOB_COMMIT_FILE, commit.streamInfo, commit.engineTypes);
  std::string xml;
  if (request.serialize(xml, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot write the job-commit send of [%s]",
                                   commit.sourceDir.c_str());
  const std::string text = std::string(kMagic) + "\n" + Escape(commit.targetHost) + "\n" +
                           Escape(commit.sourceDir) + "\n" + Escape(commit.destinationDir) +
                           "\n" + xml;

  // The sequence is taken and the record published under the lock, so two
  // sends never share a number and no listing sees a record not counted.
  std::lock_guard<std::mutex> guard(lock_);
  std::string folder;
  std::vector<std::string> existing;
  CZuError err = Folder(folder);
  if (!err.IsError()) err = FXFolder::CreateDurably(folder);
  if (!err.IsError()) err = ListRecords(existing);
  if (err.IsError()) return err.Push(FX_HERE);
  uint64_t next = 1;
  if (!existing.empty()) {
    uint64_t last = 0;
    static_cast<void>(SequenceOf(CZuPath::GetBaseName(existing.back()), last));
    next = last + 1;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIx64 "%s", next, kSuffix);
  const std::string recordPath = CZuPath::Append(folder, name).str();
  PublishedFile record;
  err = record.Create(recordPath, 0600);
  if (!err.IsError()) err = record.File().Write(text.data(), text.size(), nullptr);
  if (!err.IsError()) err = record.Publish();
  if (err.IsError()) return err.Push(FX_HERE, "Held job-commit record [%s]", recordPath.c_str());
  commit.recordPath = recordPath;
  queued_.insert(recordPath);
  return CZuError::Success();
}

CZuError HeldJobCommits::Queue(UploadsHandler& uploads, const HeldJobCommit& commit) {
  std::string host, serverClient;
  int first = 0, second = 0;
  CZuError err = DemangleHostName(commit.targetHost, host, serverClient, first, second);
  UploadHandle_t handle = 0;
  if (!err.IsError()) {
    ConnectionParam connection(commit.targetHost, LM_SVC_NAME, "", serverClient);
    Indexing::StreamInfo info = commit.streamInfo;
    std::vector<App::IdxDbEngineType> engineTypes = commit.engineTypes;
    err = uploads.InitializeUploadQ(connection, info, commit.sourceDir, commit.destinationDir,
                                    false, 0, handle, engineTypes);
  }
  if (!err.IsError()) {
    const std::string recordPath = commit.recordPath;
    err = uploads.WatchQueue(handle, [this, recordPath](bool delivered) {
      Ended(recordPath, delivered);
    });
    if (!err.IsError())
      err = uploads.UploadFile(handle, Indexing::LOG_FILE_TYPE_JOB_COMMIT, JOB_COMMIT_FILE);
    if (!err.IsError()) err = uploads.MarkComplete(handle);
    // A queue that got no file, or was not marked complete, would never end.
    if (err.IsError()) static_cast<void>(uploads.DiscardUploadQ(handle));
  }
  if (err.IsError()) {
    std::lock_guard<std::mutex> guard(lock_);
    queued_.erase(commit.recordPath);
    return err.Push(FX_HERE, "Failed to queue the held job-commit send [%s]",
                    commit.recordPath.c_str());
  }
  return CZuError::Success();
}

CZuError HeldJobCommits::SendHeld(UploadsHandler& uploads) {
  Utils::DbgLogger log;
  std::vector<HeldJobCommit> due;
  size_t unreadable = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> recordPaths;
    CZuError err = ListRecords(recordPaths);
    if (err.IsError()) return err.Push(FX_HERE);
    for (const std::string& recordPath : recordPaths) {
      if (queued_.count(recordPath) != 0) continue;
      HeldJobCommit commit;
      err = ReadRecord(recordPath, commit);
      if (err.IsError()) {
        LM_LOG(log, -1, "Keeping a held job-commit send that cannot be read: %s",
               err.AsString().c_str());
        ++unreadable;
        continue;
      }
      queued_.insert(recordPath);
      due.push_back(std::move(commit));
    }
  }
  CZuError first;
  for (const HeldJobCommit& commit : due) {
    LM_LOG_JOB(log, 0, UploadMessages::JobId(commit.streamInfo),
               "Sending held job commit file of [%s] to [%s]", commit.sourceDir.c_str(),
               commit.targetHost.c_str());
    CZuError err = Queue(uploads, commit);
    if (err.IsError()) {
      LM_LOG(log, -1, "%s", err.AsString().c_str());
      if (!first.IsError()) first = err;
    }
  }
  if (first.IsError()) return first.Push(FX_HERE);
  if (unreadable != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%zu held job-commit records cannot be read",
                                   unreadable);
  return CZuError::Success();
}

void HeldJobCommits::Ended(const std::string& recordPath, bool delivered) {
  if (delivered) {
    CZuError err = CZuFile::Delete(recordPath, true);
    if (err.IsError()) {
      // Kept counted as queued: this run does not send it again; the next
      // start does.
      Utils::DbgLogger log;
      LM_LOG(log, -1, "Failed to remove the record of a delivered job-commit send: %s",
             err.AsString().c_str());
      return;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  queued_.erase(recordPath);
}

}  // namespace I2
