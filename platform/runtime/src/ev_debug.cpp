/*
 * Builds each log line as one string and appends it to a log file. The variadic entry points share
 * EV_WRITE, which drops lines above the process level before any formatting and passes the rest to
 * Write. Write picks the file from the thread's redirect, then the object's own binding, then the
 * process log, and hands over the size and version limits. Bindings are descriptors filled by
 * initialize; they are kept by pointer and must stay alive while in use.
 */
#include "runtime/ev_debug.h"

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "foundation/site.h"
#include "log_files.h"
#include "runtime/clock.h"

namespace {

std::atomic<int> g_level{0};
std::atomic<size_t> g_maxBytes{10u * 1024u * 1024u};
std::atomic<size_t> g_maxVersions{5};

thread_local EvDebugFileInstance* tlRedirect = nullptr;

bool Initialised(const EvDebugFileInstance* instance) {
  return instance != nullptr && instance->logId >= 0 && instance->file != 0;
}

// "2024/01/31 12:00:00.123" in local time, from the process clock.
void AppendTime(std::string& out) {
  auto now = runtime::GetClock().WallNow();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm parts;
  localtime_r(&secs, &parts);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &parts);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms % 1000));
  out += buf;
}

void AppendFormatted(std::string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

void AppendFormatted(std::string& out, const char* format, va_list args) {
  va_list copy;
  // The first pass uses a copy, because a va_list cannot be reused after vsnprintf and a long text
  // needs a second pass.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  // Makes room for the null that vsnprintf writes, then cuts it off: 600 characters grow the
  // string by 601 and leave 600.
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, args);
  out.resize(at + static_cast<size_t>(n));
}

}  // namespace

// Process-wide settings ----------------------------------------------------------

void EvDebug::SetDebugLevel(int level) { g_level.store(level); }

int EvDebug::getDebugLevel() { return g_level.load(std::memory_order_relaxed); }

void EvDebug::SetProcessLogName(const std::string& name) {
  if (!name.empty()) evlog::LogFiles::Instance().SetProcessName(name);
}

std::string EvDebug::GetProcessLogName() { return evlog::LogFiles::Instance().Process().Name(); }

void EvDebug::SetMaxLogBytes(size_t bytes) { g_maxBytes.store(bytes); }

size_t EvDebug::GetMaxLogBytes() { return g_maxBytes.load(); }

size_t EvDebug::GetDefaultMaxVersions() { return g_maxVersions.load(); }

int EvDebug::getLogId(const std::string& name) { return evlog::LogFiles::Instance().IdOf(name); }

const char* EvDebug::FunctionText(const char* signature) {
  // An empty text makes Write leave out the function prefix, so signatures appear only from level
  // 2 up.
  return getDebugLevel() > 1 && signature != nullptr ? signature : "";
}

// Binding ------------------------------------------------------------------------

bool EvDebug::initialize(EvDebugFileInstance* instance, int logId, int maxSizeMb,
                         bool echoToStderr, const char* folder) {
  if (instance == nullptr) return false;
  evlog::LogFile* file = evlog::LogFiles::Instance().Get(logId);
  if (file == nullptr) return false;
  // Changes the shared file record, so other users of this log move to the folder too. It must
  // precede the Path call below, which would otherwise copy the old location.
  if (folder != nullptr && folder[0] != '\0') file->SetFolder(folder);
  instance->logId = logId;
  instance->file = reinterpret_cast<uintptr_t>(file);
  instance->name = file->Name();
  instance->path = file->Path();
  // Zero, also the result for a negative size, selects the process-wide limit at write time; 20
  // gives 20971520 bytes.
  instance->maxBytes = maxSizeMb > 0 ? static_cast<size_t>(maxSizeMb) * 1024u * 1024u : 0;
  instance->echoToStderr = echoToStderr;
  instance_ = instance;
  return true;
}

// No binding counts as initialised, because Write then uses the process log.
bool EvDebug::IsInitialized() const { return instance_ == nullptr || Initialised(instance_); }

std::string EvDebug::getClientName() const { return PlatformSite::ClientName(); }

void EvDebug::setDefaultMaxVersion(int n) {
  if (!IsInitialized() || n < 0) return;
  g_maxVersions.store(static_cast<size_t>(n));
}

// Line writers -------------------------------------------------------------------

void EvDebug::Write(const char* function, long long jobId, const char* format,
                    va_list args) {
  EvDebugFileInstance* target = nullptr;
  // A redirect that is null or unbound is passed over, so the object's own binding applies again.
  if (Initialised(tlRedirect)) {
    target = tlRedirect;
  } else if (Initialised(instance_)) {
    target = instance_;
  }
  evlog::LogFile* file = target != nullptr ? reinterpret_cast<evlog::LogFile*>(target->file)
                                           : &evlog::LogFiles::Instance().Process();
  // The job number comes from the call, then this object, then the chosen descriptor; 0 means none
  // at each step, and a final 0 prints no bracket.
  if (jobId == 0) jobId = jobId_;
  if (jobId == 0 && target != nullptr) jobId = target->jobId;

  std::string line;
  line.reserve(160);
  AppendTime(line);
  char ids[64];
  if (target == nullptr || target->writePid != 0) {
    std::snprintf(ids, sizeof ids, " %d", static_cast<int>(getpid()));
    line += ids;
  }
  if (target == nullptr || target->writeThreadId != 0) {
    std::snprintf(ids, sizeof ids, " %d", static_cast<int>(gettid()));
    line += ids;
  }
  if (jobId != 0) {
    std::snprintf(ids, sizeof ids, " [%lld]", jobId);
    line += ids;
  }
  line += ' ';
  if (function != nullptr && function[0] != '\0') {
    line += function;
    line += ": ";
  }
  AppendFormatted(line, format != nullptr ? format : "", args);
  // back() is valid even for an empty message, as the time is already in the line. The check
  // avoids a blank line when the text ends in a newline itself.
  if (line.back() != '\n') line += '\n';

  // Starts from the process-wide limits; a nonzero value in the descriptor overrides its limit,
  // and a zero there keeps the default.
  evlog::WriteOptions opts{g_maxBytes.load(), g_maxVersions.load(), false};
  if (target != nullptr) {
    if (target->maxBytes != 0) opts.maxBytes = target->maxBytes;
    if (target->maxVersions != 0) opts.maxVersions = target->maxVersions;
    opts.echoToStderr = target->echoToStderr;
  }
  file->Write(line, opts);
  if (target != nullptr) {
    // The descriptor is per operation; its count is a statistic only.
    __atomic_add_fetch(&target->linesWritten, 1, __ATOMIC_RELAXED);
  }
}

// A macro because va_start must run in the variadic function itself. A line passes when its level
// is at most the process level: at the default 0, errors (-1) and level 0 lines are written and
// level 1 lines are not.
#define EV_WRITE(level, function, jobId, format)         \
  do {                                                   \
    if (getDebugLevel() < (level)) return;               \
    va_list args;                                        \
    va_start(args, format);                              \
    Write((function), (jobId), (format), args);          \
    va_end(args);                                        \
  } while (0)

void EvDebug::Debug(const char* function, const char* format, ...) {
  EV_WRITE(0, function, 0, format);
}

void EvDebug::DebugJob(int level, const char* function, long long jobId, const char* format,
                       ...) {
  EV_WRITE(level, function, jobId, format);
}

void EvDebug::DebugLvl(const char* function, int level, const char* format, ...) {
  EV_WRITE(level, function, 0, format);
}

void EvDebug::DebugLvl(const char* function, int level, long long jobId, const char* format,
                       ...) {
  EV_WRITE(level, function, jobId, format);
}

void EvDebug::debug(const char* format, ...) { EV_WRITE(0, "", 0, format); }

void EvDebug::debug(int level, const char* format, ...) { EV_WRITE(level, "", 0, format); }

void EvDebug::debugLvl(int level, const char* format, ...) { EV_WRITE(level, "", 0, format); }

void EvDebug::error(const char* format, ...) { EV_WRITE(-1, "", 0, format); }

void EvDebug::Error(const char* function, const char* format, ...) {
  EV_WRITE(-1, function, 0, format);
}

#undef EV_WRITE

// ThLvlEvDebugFileInstance ---------------------------------------------------------

ThLvlEvDebugFileInstance::ThLvlEvDebugFileInstance(EvDebugFileInstance* instance)
    : previous_(tlRedirect) {
  // Scopes nest through the saved pointer, so they must end in reverse order on the thread that
  // made them, and the instance must outlive its scope.
  tlRedirect = instance;
}

ThLvlEvDebugFileInstance::~ThLvlEvDebugFileInstance() { tlRedirect = previous_; }
