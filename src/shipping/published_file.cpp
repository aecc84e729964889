/*
 * The member temp_ carries the state here: Create sets it only once the temporary is open, the two
 * publish calls clear it only once the file is in place, and the destructor deletes whatever it
 * still names. A caller runs Create, writes through File(), then calls one of the two.
 */
#include "shipping/published_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "foundation/fx_file.h"
#include "foundation/path.h"

namespace I2 {

namespace {

// With the process id in the name, this keeps two temporaries for the same path apart, within a
// process and between processes.
std::atomic<unsigned> g_tempCounter{0};

}  // namespace

PublishedFile::~PublishedFile() {
  if (temp_.empty()) return;
  (void)file_.Close();
  (void)CZuFile::Delete(temp_, true);
}

CZuError PublishedFile::Create(const std::string& path, int mode) {
  // A hidden name that no walk of the folder takes for one of its files.
  const std::string temp =
      CZuPath::Append(CZuPath::GetParent(path),
                      "." + CZuPath::GetBaseName(path) + "." + std::to_string(::getpid()) + "." +
                          std::to_string(g_tempCounter.fetch_add(1)) + ".tmp")
          .str();
  CZuError err = file_.Open(temp, O_RDWR | O_CREAT | O_TRUNC, mode);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to create [%s]", temp.c_str());
  path_ = path;
  temp_ = temp;
  return CZuError::Success();
}

CZuError PublishedFile::Publish() {
  // Closed before the rename, so that a write error reported by the close leaves the old file in
  // place.
  CZuError err = file_.Close();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to write [%s]", temp_.c_str());
  err = FXFile::PublishFile(temp_, path_);
  if (err.IsError()) return err.Push(FX_HERE);
  temp_.clear();
  return CZuError::Success();
}

CZuError PublishedFile::PublishSynced() {
  CZuError err = file_.Close();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to write [%s]", temp_.c_str());
  err = FXFile::PutSyncedInPlace(temp_, path_);
  if (err.IsError()) return err.Push(FX_HERE);
  temp_.clear();
  return CZuError::Success();
}

}  // namespace I2
