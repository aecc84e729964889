/*
 * Keeps one process-wide flag, off at start, that any thread may set or read.
 */
#include "foundation/long_path.h"

#include <atomic>

namespace {

std::atomic<bool> g_archiveIndex{false};

}  // namespace

void TxLongPathHandler::setIsArchiveIndex(bool on) { g_archiveIndex.store(on); }
bool TxLongPathHandler::isArchiveIndex() { return g_archiveIndex.load(); }
