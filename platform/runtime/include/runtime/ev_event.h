// EvEvent: a job's event record. Arguments are collected with addArgument
// (or <<) and go with the next event raised; MajorEvent records the event
// and logs it, keeps it on the object and records it with the job manager
// (runtime/job_hooks.h) against the job given, or, for job id 0, the job
// the calling thread works for. One owner thread uses an object at a time. It is also
// a logger (EvDebug on the process log) for the code that raises events.
#pragma once

#include <string>
#include <vector>

#include "runtime/ev_debug.h"

class EvEvent : public EvDebug {
 public:
  // Argument kind of a text.
  static constexpr int kTextArgument = 11;

  struct Argument {
    std::string text;
    int kind;
  };
  struct Raised {
    int eventCode;
    long long jobId;
    int detail;
    std::vector<Argument> arguments;
  };

  EvEvent() : EvDebug(nullptr) {}

  void addArgument(const char* text, int kind);
  EvEvent& operator<<(const char* text) {
    addArgument(text, kTextArgument);
    return *this;
  }
  // Arguments collected for the next event.
  const std::vector<Argument>& arguments() const { return arguments_; }

  // Records the event with the collected arguments, which start over, and
  // writes it to the log.
  void MajorEvent(int eventCode, long long jobId, int detail);
  // Events raised so far, oldest first.
  const std::vector<Raised>& raised() const { return raised_; }

 private:
  std::vector<Argument> arguments_;
  std::vector<Raised> raised_;
};
