/*
 * Formats each cleanup line once, then hands the text to the log, the observer or both.
 */
#include "cleanup/cleanup_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace I2 {

namespace {

constexpr char kLogName[] = "IndexCacheCleanup";

}  // namespace

CleanupLog::CleanupLog() {
  (void)logger_.initialize(&file_, EvDebug::getLogId(kLogName), 0, false, "");
}

CleanupLog::Route::Route(CleanupLog& log) : route_(&log.file_) {
  log.logger_.level = EvDebug::getDebugLevel();
}

void CleanupLog::Line(int level, const char* format, ...) {
  const bool write = level <= EvDebug::getDebugLevel();
  // Skips the formatting when nobody would receive the line.
  if (!write && !observer) return;
  va_list args;
  va_start(args, format);
  // The measuring call uses up its argument list, so it gets a copy and args stays fresh for the
  // real write.
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  if (write) logger_.DebugLvl("", level, "%s", text.c_str());
  if (observer) observer(level, text);
}

}  // namespace I2
