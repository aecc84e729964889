// The job client library's road to the job manager: the site store's shared
// connection. Any thread; failures are logged here and returned.
#pragma once

#include <string>
#include <vector>

#include "foundation/error.h"
#include "sitestore/site_records.h"

namespace jobclient {

// Appends kind/detail to a known job's journal.
CZuError Record(long long jobId, const std::string& kind, const std::string& detail);
// Reads the job; found false when unknown.
CZuError Read(long long jobId, bool& found, SiteManagedJob& job);
// The job's state: known when some machine's row names it, running when
// one records it running.
CZuError ReadState(long long jobId, bool& known, bool& running);
// The job's virtual machines in list order.
CZuError ListVms(long long jobId, std::vector<SiteJobVm>& vms);
// The job's restart information, reference time, end of work.
CZuError SetRestartInfo(long long jobId, const std::string& text);
CZuError SetReferenceTime(long long jobId, long seconds);
CZuError Finish(long long jobId, const std::string& detail);
// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace jobclient
