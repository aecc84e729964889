// File receipt on the stream road: one file announced by another log
// manager's upload queue (Indexing::TransferFileReq) is answered (needed or
// not), received into the stream's component log directory of this
// machine's index cache, checked when it is an action log (also when it was
// already there), and handed to the index server of the stream's database
// for playback, once per engine type.
//
// Confinement: the file lands only in the component directory derived from
// the stream's names (each a safe path name); the sender's destination
// directory must translate to a place inside the index cache, else the
// transfer is refused. Files of one stream directory are handed to the
// index server in the order they were announced: a receipt holds that
// directory's turn from its answer to its last playback request.
//
// Durability: the receipt records the file's playback before it answers and
// forgets it once handed off (pending_playbacks.h).
// Threads: any pool thread; turns are kept in a process-wide table under
// its own lock (a leaf). Failures: logged with the texts of the receipt and
// returned (error 22 or the step's error); nothing is answered after a
// failure before the answer, and a refused transfer leaves no file.
#pragma once

#include "foundation/error.h"

class CTxNetwork;
class WQMessageBase;

namespace I2 {

// request: an Indexing::TransferFileReq that arrived on session (held by
// the caller for the whole exchange).
CZuError ReceiveTransferredFile(CTxNetwork* session, WQMessageBase& request);

// Hands off the files an earlier run of the service answered for but did
// not hand to the index server (pending_playbacks.h); run once at start-up.
// Records whose file is missing or unreadable are dropped; one whose
// hand-off fails again is kept.
CZuError ReplayPendingPlaybacks();

}  // namespace I2
