// The platform log writer g_ptrLogWriter: lines with a level, the writing
// operation's name and source line, a job id and a printf-style message.
//
// Levels follow EvDebug (-1 errors, 0 normal flow, 1..7 detail): a line is
// written when the process debug level (GetLevel) is at least its level; the
// callers ask GetLevel first for detail lines and write errors without
// asking. Lines go to the process log ("<op>(<line>): <message>").
// A LogWriterTap, while alive, also receives every line written, for tests
// that check what an operation logged.
// Threads: safe from any thread; the tap list has its own lock (a leaf,
// never held while a line goes to the log file).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CLogWriter {
 public:
  // The process debug level.
  int GetLevel() const;
  // reserved: 0 (kept for the callers' argument order).
  void Write(int level, const char* function, int line, long long jobId, int reserved,
             const char* format, ...) __attribute__((format(printf, 7, 8)));
};

// The process's writer; never null.
extern CLogWriter* const g_ptrLogWriter;

// Collects the lines written while it lives (the message text, without time
// and process ids). Taps nest; each sees every line.
class LogWriterTap {
 public:
  struct Line {
    int level;
    std::string function;
    long long jobId;
    std::string text;
  };
  LogWriterTap();
  ~LogWriterTap();
  LogWriterTap(const LogWriterTap&) = delete;
  LogWriterTap& operator=(const LogWriterTap&) = delete;

  std::vector<Line> Lines() const;
  // Lines whose text contains part.
  size_t Count(const std::string& part) const;

 private:
  friend class CLogWriter;
  void Add(Line line);

  mutable std::mutex mu_;  // guards lines_
  std::vector<Line> lines_;
};
