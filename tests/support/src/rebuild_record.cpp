/*
 * Follows one rebuild request through tab-separated record lines: the first matching "asked" line
 * names the jobs, "done" lines tick them off, and a "complete" line for the same database ends the
 * reading once none is left.
 */
#include "testsupport/rebuild_record.h"

#include <cstdlib>
#include <set>
#include <sstream>

#include "testsupport/file_text.h"

namespace testsupport {

RebuildAnswer ReadRebuildAnswer(const std::vector<std::string>& lines, const std::string& dbKey,
                                long asker) {
  RebuildAnswer answer;
  std::set<uint64_t> waiting;
  for (const std::string& line : lines) {
    const std::vector<std::string> f = TabFields(line);
    if (!answer.seenAsked) {
      if (f.size() < 2 || f[0] != "asked" || f[1] != dbKey) continue;
      // An asker of 0 accepts a request from anyone; otherwise the fourth field must be that
      // number.
      if (asker != 0 && (f.size() < 4 || std::strtol(f[3].c_str(), nullptr, 10) != asker)) continue;
      answer.seenAsked = true;
      // Jobs "3,5" leave 3 and 5 waiting; a "complete" line that comes before both are done is
      // passed over.
      std::stringstream jobs(f.size() > 2 ? f[2] : "");
      for (std::string job; std::getline(jobs, job, ',');)
        answer.asked.push_back(std::strtoull(job.c_str(), nullptr, 10));
      waiting.insert(answer.asked.begin(), answer.asked.end());
    } else if (f.size() == 3 && f[0] == "failed") {
      // The line is not matched to a job or database: one "failed" line of three fields after the
      // request is enough.
      answer.failureNoticed = true;
    } else if (f.size() == 4 && f[0] == "done" && f[2] == "0" && f[3] == "ok") {
      waiting.erase(std::strtoull(f[1].c_str(), nullptr, 10));
    } else if (f.size() == 2 && f[0] == "complete" && f[1] == dbKey && waiting.empty() &&
               !answer.asked.empty()) {
      answer.complete = true;
      break;
    }
  }
  return answer;
}

}  // namespace testsupport
