// EvDebug: the process's diagnostic logger.
//
// A line of level L (-1 errors, 0 normal flow, 1..7 more detail) is written
// when the process debug level is at least L; nothing is formatted
// otherwise. A line reads: time (process clock, local time), process id,
// thread id, the job id in brackets when there is one, the function text
// when not empty, then the message.
//
// Where a line goes, first match: the thread's ThLvlEvDebugFileInstance,
// the logger's own initialised file instance, the process log. Each log
// lives in <site>/machines/<client>/logs/<name>.log (stderr when no site is
// set) and is rotated by size into <name>.log.1 (newest) .. <name>.log.N.
//
// Threads: logger objects are cheap and meant to be per object or per call;
// writes from any number of threads never interleave within a line. The
// process-wide settings may be changed from any thread.
// Lock order: the log registry's lock, then one log file's lock; the file
// lock is held for one line's write and rotation and nothing else is taken
// under it except the site's lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Descriptor of one separate log file, filled by EvDebug::initialize. The
// owner keeps it alive while loggers or ThLvlEvDebugFileInstance objects
// use it.
struct EvDebugFileInstance {
  int32_t logId = -1;         // the log's id (getLogId); -1 until initialised
  uintptr_t file = 0;         // the registry's record of the log's file
  size_t maxBytes = 0;        // rotation size; 0: the process default
  int32_t writePid = 1;       // lines carry the process id
  int32_t writeThreadId = 1;  // lines carry the thread id
  size_t linesWritten = 0;    // lines written through this descriptor
  std::string name;           // the log's name
  bool echoToStderr = false;  // lines are copied to stderr
  size_t maxVersions = 0;     // rotated versions kept; 0: the process default
  std::string path;           // the file's path when initialised
  intptr_t jobId = 0;         // job id for lines that carry none (0: none)
};

class EvDebug {
 public:
  // instance null: the logger writes to the process log (it is then
  // initialised at once). Otherwise it writes to the instance once the
  // instance is initialised.
  explicit EvDebug(EvDebugFileInstance* instance = nullptr) : instance_(instance) {}
  virtual ~EvDebug() = default;

  // Process-wide settings -------------------------------------------------
  static void SetDebugLevel(int level);
  static int getDebugLevel();
  // The process log's name (the file <name>.log); "process" until set.
  static void SetProcessLogName(const std::string& name);
  static std::string GetProcessLogName();
  // Rotation size of logs whose descriptor sets none (default 10 MB).
  static void SetMaxLogBytes(size_t bytes);
  static size_t GetMaxLogBytes();
  // Rotated versions kept of logs whose descriptor sets none (default 5).
  static size_t GetDefaultMaxVersions();
  // The id of the log called name (the process log's name gives 0); -1 for
  // an empty name.
  static int getLogId(const std::string& name);
  // signature when the debug level is above 1, "" otherwise: the function
  // text of a line.
  static const char* FunctionText(const char* signature);

  // Binds this logger to instance and instance to the log logId.
  //   maxSizeMb:    rotation size in megabytes; 0: the process default.
  //   echoToStderr: lines are also copied to stderr.
  //   folder:       "" for the machine's logs folder, or another folder.
  // False when instance is null or logId unknown.
  bool initialize(EvDebugFileInstance* instance, int logId, int maxSizeMb, bool echoToStderr,
                  const char* folder);
  bool IsInitialized() const;
  // Job id of this logger's lines that carry none (0: none).
  void setJobId(long long jobId) { jobId_ = jobId; }
  // This machine's client name.
  std::string getClientName() const;
  // When initialised: the process default of kept versions becomes n.
  void setDefaultMaxVersion(int n);

  // Line writers ----------------------------------------------------------
  // function: "" or the caller's signature (see FunctionText).
  void Debug(const char* function, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void DebugJob(int level, const char* function, long long jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void DebugLvl(const char* function, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void DebugLvl(const char* function, int level, long long jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void debugLvl(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Error(const char* function, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

 private:
  void Write(const char* function, long long jobId, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));

  EvDebugFileInstance* instance_;
  long long jobId_ = 0;
};

// While it lives, every line the constructing thread writes goes to
// instance (once initialised). Nests: the previous redirection comes back
// on destruction. Must be destroyed on the thread that made it.
class ThLvlEvDebugFileInstance {
 public:
  explicit ThLvlEvDebugFileInstance(EvDebugFileInstance* instance);
  ~ThLvlEvDebugFileInstance();
  ThLvlEvDebugFileInstance(const ThLvlEvDebugFileInstance&) = delete;
  ThLvlEvDebugFileInstance& operator=(const ThLvlEvDebugFileInstance&) = delete;

 private:
  EvDebugFileInstance* previous_;
};
