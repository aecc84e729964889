// ActionLogValidator: checks an action-log file (see idx_logging_client.h
// for its form). A log is valid when its first record is an intact
// Indexing::ActionLogHeader whose stream description names its stream; the
// deep check also reads every later record back whole.
//
// Threads: an object is used by one thread at a time; objects are cheap and
// independent. checkEach runs its checks on threads of its own, which it
// joins before it returns. Failures: the file system's error when the file
// cannot be opened or read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace I2 {

class ActionLogValidator {
 public:
  // valid receives whether the header is as above.
  CZuError isValid(const std::string& path, bool& valid);
  // Success for a valid log whose every record is intact; error 22 saying
  // what is wrong otherwise.
  CZuError deepLogFileValidation(const std::string& path);

  // The deep check (isValid when quick) of every path, up to `workers`
  // paths at once, the caller's thread being one of them (with this
  // object; the others with objects of their own): why[i] is empty
  // for a valid log, else what is wrong with paths[i]. shouldQuit is asked
  // on the caller's thread only, before each of its paths; once it says yes
  // no path is begun, false is returned and why is not to be read.
  bool checkEach(const std::vector<std::string>& paths, bool quick, unsigned workers,
                 const std::function<bool()>& shouldQuit, std::vector<std::string>& why);
};

}  // namespace I2
