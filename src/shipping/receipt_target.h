// What a transfer request (Indexing::TransferFileReq) from another log
// manager names: the stream, the file's place in this machine's index cache,
// its type and the engine types to play it back with.
//
// Confinement: the file lands only in the component directory derived from
// the stream's names (each a safe path name). Only an action log or, under
// its own name (JOB_COMMIT_FILE), a job-commit file is taken: a job-commit
// file is fetched again whatever lies there, so no other name may claim
// that type.
// Threads: any. Failures: logged with the receipt's texts; error 22 for a
// refused request, the index directory manager's error for a stream whose
// directory cannot be made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "messages/message_classes.h"

namespace I2 {

struct ReceiptTarget {
  Indexing::StreamInfo info;
  std::string fileName;
  std::string dir;   // the stream's component log directory
  std::string path;  // dir joined with fileName
  int64_t fileType = 0;
  std::vector<int> engineTypes;  // as the request lists them (may be empty)
};

// Reads request into target; the component log directory is made when
// missing.
[[nodiscard]] CZuError ResolveTarget(WQMessageBase& request, ReceiptTarget& target);

}  // namespace I2
