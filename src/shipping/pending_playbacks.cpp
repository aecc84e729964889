#include "shipping/pending_playbacks.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstdio>

#include "common/ordering_keys.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "messages/wq_message_base.h"
#include "shipping/published_file.h"

namespace I2 {

namespace {

constexpr char kFolder[] = "PendingPlayback";
constexpr char kSuffix[] = ".xml";

CZuError Folder(std::string& folder) {
  std::string root;
  CZuError err = IndexDirManager::Instance()->GetIndexCacheLocation(1, root);
  if (err.IsError()) return err.Push(FX_HERE);
  folder = CZuPath::Append(CZuPath::Append(root, TEMP_DIR).str(), kFolder).str();
  return CZuError::Success();
}

}  // namespace

CZuError RecordPendingPlayback(const WQMessageBase& request, const std::string& filePath,
                               std::string& recordPath) {
  std::string folder;
  CZuError err = Folder(folder);
  if (!err.IsError()) err = CZuDirectory::Create(folder, true);
  if (err.IsError()) return err.Push(FX_HERE);
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIx64 "%s", Utils::OrderingKey64(filePath), kSuffix);
  std::string xml;
  if (request.serialize(xml, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot write the transfer request of [%s]",
                                   filePath.c_str());
  const std::string path = CZuPath::Append(folder, name).str();
  PublishedFile record;
  err = record.Create(path, 0600);
  if (!err.IsError()) err = record.File().Write(xml.data(), xml.size(), nullptr);
  if (!err.IsError()) err = record.Publish();
  if (err.IsError()) return err.Push(FX_HERE, "Pending playback record [%s]", path.c_str());
  recordPath = path;
  return CZuError::Success();
}

CZuError ForgetPendingPlayback(const std::string& recordPath) {
  CZuError err = CZuFile::Delete(recordPath, true);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError ListPendingPlaybacks(std::vector<PendingPlayback>& pending) {
  std::string folder;
  CZuError err = Folder(folder);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!CZuPath::Exists(folder)) return CZuError::Success();
  CZuDirectory dir;
  err = dir.Open(folder, std::string("*") + kSuffix, false);
  if (err.IsError()) return err.Push(FX_HERE);
  for (;;) {
    SZuDirEntry entry;
    bool done = false;
    err = dir.GetEntry(&entry, done);
    if (err.IsError()) return err.Push(FX_HERE);
    if (done) break;
    const std::string name = entry.name.c_str();
    // Temporary records of an unfinished write begin with a dot.
    if (entry.isDirectory || name.empty() || name[0] == '.') continue;
    PendingPlayback one;
    one.recordPath = CZuPath::Append(folder, name).str();
    CZuFile file;
    err = file.Open(one.recordPath, O_RDONLY, 0);
    if (!err.IsError()) err = file.ReadWholeFile(one.requestXml);
    if (err.IsError()) return err.Push(FX_HERE);
    pending.push_back(std::move(one));
  }
  return CZuError::Success();
}

}  // namespace I2
