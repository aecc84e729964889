// Held-work records: the shared form of the folders of records that keep
// work the service answered for until it is done (held_job_commits.h,
// held_job_logs.h). A kind of record has a folder in <cache>/<TEMP_DIR>,
// a first line naming its form, and a name for messages. Records are named
// "<16 hex digits>.held" by a sequence that grows in writing order (the
// highest in the folder plus one), written under a temporary name and put
// in place durably (the folder made durably, the file synced, renamed and
// its folder synced). Text lines carry "%" and line feeds as "%25" and "%0A".
//
// Threads: any; the caller serialises Publish calls of one kind (the
// sequence is read from the folder). Failures: the file system's errors
// with the record's path; error 22 for a record that cannot be read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace I2 {

struct HeldRecordKind {
  const char* folder;  // inside <cache>/<TEMP_DIR>
  const char* magic;   // the record's first line
  const char* what;    // its name in messages, e.g. "held job-commit record"
};

namespace HeldRecords {

std::string Escape(const std::string& text);

// The records of the kind's folder, oldest first (hidden temporaries and
// names of another form left out); none when the folder does not exist.
[[nodiscard]] CZuError List(const HeldRecordKind& kind, std::vector<std::string>& recordPaths);
// Writes lines (each escaped and ended by a line feed) and then tail as the
// kind's next record; recordPath is where it lies.
[[nodiscard]] CZuError Publish(const HeldRecordKind& kind, const std::vector<std::string>& lines,
                               const std::string& tail, std::string& recordPath);
// Reads the record: lineCount lines after the first (unescaped)
// into lines and what follows them into tail.
[[nodiscard]] CZuError Read(const HeldRecordKind& kind, const std::string& recordPath,
                            size_t lineCount, std::vector<std::string>& lines, std::string& tail);
// Error 22: the record at recordPath cannot be read, for the reason given.
CZuError Unreadable(const HeldRecordKind& kind, const std::string& recordPath, const char* reason);

}  // namespace HeldRecords
}  // namespace I2
