// ActionLogValidator: checks an action-log file (see idx_logging_client.h
// for its form). A log is valid when its first record is an intact
// Indexing::ActionLogHeader whose stream description names its stream; the
// deep check also reads every later record back whole.
//
// Threads: an object is used by one thread at a time; objects are cheap and
// independent. Failures: the file system's error when the file cannot be
// opened or read.
#pragma once

#include <string>

#include "foundation/error.h"

namespace I2 {

class ActionLogValidator {
 public:
  // valid receives whether the header is as above.
  CZuError isValid(const std::string& path, bool& valid);
  // Success for a valid log whose every record is intact; error 22 saying
  // what is wrong otherwise.
  CZuError deepLogFileValidation(const std::string& path);
};

}  // namespace I2
