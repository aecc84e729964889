// ItemIndexWriter: the index of what one archive file holds, as one stream
// of action logs in this machine's job log directory of (client,
// installation, backup set, job): first an archive-file information command
// naming the archive file, then one item command per item (full path, size,
// modification time, archive file, offset), in the database folder named
// after the backup set. A path is written in its index form
// (fxnames::IndexForm): a name that is not UTF-8 or holds a control
// character is carried as well, and a reader takes its bytes back. One owner thread; failures are the logging
// client's errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/error.h"

namespace I2 {
class IdxLoggingClient;
}

namespace backupmedia {

class ItemIndexWriter {
 public:
  static CZuError Start(long long jobId, uint32_t installation, uint64_t appType,
                        const std::string& client, const std::string& backupSet,
                        uint64_t afileId, std::unique_ptr<ItemIndexWriter>& writer);
  ~ItemIndexWriter();
  ItemIndexWriter(const ItemIndexWriter&) = delete;
  ItemIndexWriter& operator=(const ItemIndexWriter&) = delete;

  // One item command for the item at path (its modification time read from
  // the file system unless onDisk is false: then 0), path in its index form.
  CZuError Add(const std::string& path, uint64_t size, uint64_t offset, bool onDisk = true);
  // Finishes the stream's logs.
  CZuError Finish();

 private:
  ItemIndexWriter() = default;
  std::unique_ptr<I2::IdxLoggingClient> client_;
  std::string backupSet_;
  std::string machine_;
  uint64_t afileId_ = 0;
};

}  // namespace backupmedia
