// How a job ended, read from its journal at the job manager (site.db's
// entries of the job, oldest first, each line "kind detail", as
// site_db.h ReadJobJournal gives them).
//
// Threads: any; pure. Failures: none (a journal without an end says so).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace chaos {

struct JobEnd {
  bool seen = false;       // a status entry ended the job's phase ("status=1" or "status=2")
  bool completed = false;  // the last such entry is a completion ("status=1")
  // The end is whole: a job registered for control finished its work
  // ("finished") after its status; one not registered for control ends
  // with its status.
  bool whole = false;
};

// The job's end in the entries of journal from the from-th on.
JobEnd JobEndIn(const std::vector<std::string>& journal, size_t from);

}  // namespace chaos
