/*
 * Formats log messages and hands each to two outlets: the registered taps, which take lines of
 * every level, and EvDebug, which gets only those the current debug level admits. Taps register
 * themselves for their lifetime in a process-wide list. Write holds the list's lock while it calls
 * Add, which takes the tap's own lock, so the order is list lock first, then tap lock.
 */
#include "runtime/log_writer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "runtime/ev_debug.h"

namespace {

CLogWriter g_writer;

std::mutex& TapsMutex() {
  static std::mutex mu;
  return mu;
}
// guarded by TapsMutex()
std::vector<LogWriterTap*>& Taps() {
  static std::vector<LogWriterTap*> taps;
  return taps;
}

std::string Format(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures, and uses up the list it is given, hence the copy. "id %d" with
  // 42 gives n = 5, so 6 bytes are allocated for the terminator and then trimmed to 5.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

CLogWriter* const g_ptrLogWriter = &g_writer;

int CLogWriter::GetLevel() const { return EvDebug::getDebugLevel(); }

void CLogWriter::Write(int level, const char* function, int line, long long jobId, int,
                       const char* format, ...) {
  bool tapped;
  {
    std::lock_guard<std::mutex> lock(TapsMutex());
    tapped = !Taps().empty();
  }
  // Skips the formatting cost when nobody would see the line.
  if (!tapped && GetLevel() < level) return;
  va_list args;
  va_start(args, format);
  std::string text = Format(format != nullptr ? format : "", args);
  va_end(args);
  const char* fn = function != nullptr ? function : "";
  if (tapped) {
    std::lock_guard<std::mutex> lock(TapsMutex());
    for (LogWriterTap* tap : Taps()) tap->Add({level, fn, jobId, text});
  }
  if (GetLevel() < level) return;
  EvDebug logger;
  // The text goes in as an argument, so percent signs in it are not read as a format again.
  logger.DebugLvl("", level, jobId, "%s(%d): %s", fn, line, text.c_str());
}

LogWriterTap::LogWriterTap() {
  std::lock_guard<std::mutex> lock(TapsMutex());
  Taps().push_back(this);
}

LogWriterTap::~LogWriterTap() {
  // Waits for a Write that is feeding the taps, so none calls Add on this one after it is
  // unlisted.
  std::lock_guard<std::mutex> lock(TapsMutex());
  auto& taps = Taps();
  taps.erase(std::remove(taps.begin(), taps.end(), this), taps.end());
}

std::vector<LogWriterTap::Line> LogWriterTap::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

size_t LogWriterTap::Count(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
    return l.text.find(part) != std::string::npos;
  }));
}

void LogWriterTap::Add(Line line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
}
