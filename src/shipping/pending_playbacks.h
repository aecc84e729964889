// Pending playbacks: files received from another log manager (or found
// already in place when announced) that are not yet handed to the local
// index server. The sender forgets a file once this machine has stored it,
// so a service that died between storing a file and handing it off would
// lose the log. A record written before the file is answered for, and
// removed once every playback request went out, lets the next start of the
// service hand the file off again.
//
// Records are the transfer requests as XML, one file each in
// <cache>/<TEMP_DIR>/PendingPlayback, named after the received file's path
// (a repeated transfer of one file replaces its record), written under a
// temporary name and renamed into place.
// Threads: any; records of different files are independent, and the
// receipt's directory turn orders those of one directory.
// Failures: the file system's errors, with the record's path.
#pragma once

#include <string>
#include <vector>

#include "foundation/error.h"

class WQMessageBase;

namespace I2 {

// Records that request's file, to be found at filePath, awaits playback;
// recordPath receives the record to forget once it is handed off.
CZuError RecordPendingPlayback(const WQMessageBase& request, const std::string& filePath,
                               std::string& recordPath);
// Removes a record (a missing one is no error).
CZuError ForgetPendingPlayback(const std::string& recordPath);

// Every record left by an earlier run: its transfer request and path.
struct PendingPlayback {
  std::string recordPath;
  std::string requestXml;
};
CZuError ListPendingPlaybacks(std::vector<PendingPlayback>& pending);

}  // namespace I2
