#include "runtime/ev_event.h"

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
  raised_.push_back(Raised{eventCode, jobId, detail, std::move(arguments_)});
  arguments_.clear();
}
