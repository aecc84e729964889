/*
 * Loads a message from an XML file and saves one back. The reader passes false to DirLock and the
 * writer true, and the lock object lives until the function returns. The writer fills and closes a
 * temporary file before publishing it, so a failed write does not touch the existing file.
 */
#include "message_file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "dir_lock.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "messages/wq_message_base.h"

namespace {

// Atomic, so that threads of one process get different numbers; the process id in the name
// separates processes.
std::atomic<unsigned> g_tempCounter{0};

}  // namespace

CZuError ReadLockedMessageFile(const std::string& directory, const std::string& fileName,
                               WQMessageBase& message) {
  const std::string path = directory + "/" + fileName;
  // Declared before the file, so it is destroyed after it.
  DirLock lock;
  CZuError err = lock.Lock(directory, false);
  if (err.IsError()) return err.Push(FX_HERE);
  CZuFile file;
  err = file.Open(path, O_RDONLY, 0);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to open [%s]", path.c_str());
  int result = message.readXmlFromFile(&file);
  if (result != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to read [%s], result [%d]", path.c_str(),
                                   result);
  }
  return CZuError::Success();
}

CZuError WriteLockedMessageFile(const std::string& directory, const std::string& fileName,
                                const WQMessageBase& message) {
  const std::string path = directory + "/" + fileName;
  // For a.xml, process 41 and counter 0 this gives .a.xml.41.0.tmp. It sits in the target's
  // folder, so the rename does not cross file systems.
  const std::string temp = directory + "/." + fileName + "." + std::to_string(::getpid()) + "." +
                           std::to_string(g_tempCounter.fetch_add(1)) + ".tmp";
  DirLock lock;
  CZuError err = lock.Lock(directory, true);
  if (err.IsError()) return err.Push(FX_HERE);
  {
    CZuFile file;
    err = file.Open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err.IsError()) return err.Push(FX_HERE, "Failed to create [%s]", temp.c_str());
    if (!message.dumpXmlToFile(&file)) {
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to write [%s]", temp.c_str());
    }
    // Closed explicitly because a late write error can show up here, and a destructor could not
    // report it.
    if (!err.IsError()) err = file.Close();
  }
  if (!err.IsError()) err = FXFile::PublishFile(temp, path);
  if (err.IsError()) {
    (void)CZuFile::Delete(temp, true);
    // The result of the delete is ignored, so the caller sees the error that came first.
    return err;
  }
  return CZuError::Success();
}
