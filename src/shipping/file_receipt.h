// File receipt on the stream road: one file announced by another log
// manager's upload queue (Indexing::TransferFileReq) is answered (needed or
// not), received into the stream's component log directory of this
// machine's index cache, checked when it is an action log (also when it was
// already there), and handed to the index server of the stream's database
// for playback, once per engine type.
//
// Confinement: see receipt_target.h; the sender's destination directory
// must translate to a place inside the index cache, else the transfer is
// refused.
// Order: no turn is held while the file arrives. Once it is in place the
// receipt lets an earlier log of the directory that is in place go first
// (its receipt is on its way to the hand-off), takes the directory's turn
// (directory_turns.h) and hands off, in log order, the directory's pending
// files with its own (playback_handoff.h), so a file whose hand-off failed
// earlier is not overtaken. These waits last at most the receive time-out
// and end with the service's quit; a file still arriving is never waited
// for.
//
// Durability: the receipt records the file's playback before it answers and
// forgets it once handed off (pending_playbacks.h); what it could not hand
// off is retried while the service runs (pending_playback_retry.h).
// Threads: any pool thread. Failures: logged with the texts of the receipt
// and returned (error 22 or the step's error); nothing is answered after a
// failure before the answer, and a refused transfer leaves no file.
#pragma once

#include "foundation/error.h"

class CTxNetwork;
class WQMessageBase;

namespace I2 {

// request: an Indexing::TransferFileReq that arrived on session (held by
// the caller for the whole exchange).
CZuError ReceiveTransferredFile(CTxNetwork* session, WQMessageBase& request);

}  // namespace I2
