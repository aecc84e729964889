/*
 * Scans a job's journal once, from a given entry on, and derives how it ended; the last status
 * entry decides completion.
 */
#include "job_end.h"

namespace chaos {

namespace {

bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

}  // namespace

JobEnd JobEndIn(const std::vector<std::string>& journal, size_t from) {
  JobEnd end;
  bool control = false, finished = false;
  for (size_t i = from; i < journal.size(); ++i) {
    const std::string& line = journal[i];
    if (StartsWith(line, "status status=1") || StartsWith(line, "status status=2")) {
      end.seen = true;
      end.completed = StartsWith(line, "status status=1");
    }
    control = control || StartsWith(line, "register job-control client ");
    finished = finished || StartsWith(line, "finished ");
  }
  // A controlled job with a status but no "finished" line yet is seen, not whole.
  end.whole = end.seen && (finished || !control);
  return end;
}

}  // namespace chaos
