/*
 * Collects arguments until MajorEvent logs them as one comma-separated list, passes them to the
 * job manager's hook if a job is known, and stores the event in raised_.
 */
#include "runtime/ev_event.h"

#include "runtime/job_hooks.h"

void EvEvent::addArgument(const char* text, int kind) {
  arguments_.push_back(Argument{text != nullptr ? text : "", kind});
}

void EvEvent::MajorEvent(int eventCode, long long jobId, int detail) {
  std::string args;
  for (const Argument& a : arguments_) {
    if (!args.empty()) args += ", ";
    args += a.text;
  }
  DebugJob(0, "", jobId, "Major event [0x%08x] detail [%d] arguments [%s]",
           static_cast<unsigned int>(eventCode), detail, args.c_str());
  const long long recordFor = jobId != 0 ? jobId : runtime::WorkingJobId();
  const runtime::JobManagerHooks* hooks = runtime::GetJobManagerHooks();
  if (recordFor != 0 && hooks != nullptr && hooks->recordEvent != nullptr)
    hooks->recordEvent(recordFor, eventCode, detail, args);
  raised_.push_back(Raised{eventCode, jobId, detail, std::move(arguments_)});
  // The moved-from list has unspecified contents, so it is cleared for the next event.
  arguments_.clear();
}
