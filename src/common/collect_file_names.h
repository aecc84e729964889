// Names the file backup and the sweep give a sweep path's files: the collect
// file collecttot<N>.txf, a job's copy of it collecttot<N>_<job>.txf (a job id
// may be negative) and the job's restart information
// collecttot_<N>_<job>.restartinfo. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace I2 {

struct CollectFileNameParts {
  int number = 0;        // N; 0 when it has more than nine digits
  bool jobCopy = false;  // collecttot<N>_<job>.txf
};

std::string CollectFileName(int number);
std::string CollectFileCopyName(int number, long long jobId);
std::string CollectFileRestartInfoName(int number, long long jobId);
// The listing pattern of every restart information name of jobId.
std::string CollectFileRestartInfoPattern(long long jobId);

// The parts of a collect file's or a job copy's name; nothing for any other.
std::optional<CollectFileNameParts> ParseCollectFileName(const std::string& name);

// The collect-file number and the job a job copy or restart information
// name carries; nothing for any other name (or a job id out of range).
struct JobFileNameParts {
  int number = 0;
  long long jobId = 0;
};
std::optional<JobFileNameParts> ParseJobFileName(const std::string& name);
// N of jobId's restart information name; 0 for any other name.
int RestartInfoCollectFileNumber(const std::string& name, long long jobId);

}  // namespace I2
