/*
 * Forwards to a mutex; without wait, enter returns at once and reports whether it got the lock.
 */
#include "runtime/critical_section.h"

bool TxCriticalSectionH::enter(bool wait) {
  if (!wait) return mu_.try_lock();
  mu_.lock();
  return true;
}

void TxCriticalSectionH::leave() { mu_.unlock(); }
