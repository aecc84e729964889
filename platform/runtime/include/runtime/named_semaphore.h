// TxNamedSemaphore: a counting semaphore shared between processes by name
// (POSIX named semaphores). One object is one open handle; it is closed by
// close() or the destructor. The semaphore itself lives until Remove().
// Failures throw TxException. One object may be used from several threads.
// With LM_SEMAPHORE_RECORD set, each semaphore made is appended to that file.
#pragma once

#include <semaphore.h>

#include <string>

#include "runtime/tx_exception.h"

class TxNamedSemaphore {
 public:
  // Opens the semaphore called name, creating it with initialCount when it
  // does not exist, unless openExisting is true (then a missing semaphore is
  // a failure). *created (when not null) tells whether this call created
  // it. New semaphores are accessible to this user only. The name may not
  // contain '/' past a leading one.
  TxNamedSemaphore(const std::string& name, unsigned int initialCount, bool* created,
                   bool openExisting);
  ~TxNamedSemaphore();
  TxNamedSemaphore(const TxNamedSemaphore&) = delete;
  TxNamedSemaphore& operator=(const TxNamedSemaphore&) = delete;

  // Adds count (at least 1) to the semaphore.
  void release(long count);
  // Takes one count, waiting up to limit milliseconds of clock time
  // (kTxWaitInfinite from runtime/event.h or more: no limit). False when the
  // limit ran out.
  bool wait(unsigned long limit);
  // Closes this handle; later calls on the object throw.
  void close();

  // Deletes the semaphore's name; open handles stay usable. False when no
  // such semaphore exists.
  static bool Remove(const std::string& name);

 private:
  std::string name_;  // the POSIX name, with its leading '/'
  sem_t* sem_ = nullptr;
};
