// TxLongPathHandler: the process's long-path handling mode. Paths here have
// no length prefix to add, so the archive-index mode only records that the
// process runs an archive-index job; nothing reads it differently. Any
// thread (an atomic flag).
#pragma once

class TxLongPathHandler {
 public:
  static void setIsArchiveIndex(bool on);
  static bool isArchiveIndex();
};
