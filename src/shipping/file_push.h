// File push to a requesting log manager (the source side of a files
// request, Indexing::FetchFilesforStreamsReq): answers with a new group
// handle, then sets up one upload queue per listed stream, and one for each
// database whose list ends with the database's own name (the entry of its
// job-commit file), on the requester's own session; fills them while they
// are suspended and resumes them all together.
//
// Completion rule, shared with the requester's download: every entry of the
// request's stream lists that names a stream, or the database itself, gets
// exactly one Indexing::TransferComplete, sent after its last file, also
// when it has no file at all (an empty component folder, or no job-commit
// file); nothing else is pushed and no other completion is sent. Entries of
// neither kind are skipped on both sides.
//
// Confinement: the names of the request (client, backup set, database,
// stream parts) must be safe path names, and only regular files lying in a
// component folder of the job's log directory are pushed.
//
// Threads: any pool thread; the upload handler keeps its own locks.
// Failures are logged with the texts of the push; a stream or database
// whose queue cannot be filled is discarded (it sends no completion, so the
// requester fails) and the request stops there.
//
// Hidden files (temporaries of unfinished writes and transfers) are never
// pushed.
#pragma once

#include <cstdint>

#include "foundation/error.h"

class CTxNetwork;
class CTxNetworkServer;
class WQMessageBase;

namespace I2 {

class UploadsHandler;

struct FilePushOutcome {
  bool replied = false;     // the group handle was sent
  bool queuesMade = false;  // queues own the session from now on and give it back
};

// request arrived on session (held by the caller, handle on server).
// uploads: the handler to queue on (the service's when null).
void PushRequestedFiles(CTxNetwork* session, CTxNetworkServer* server, int64_t sessionHandle,
                        WQMessageBase& request, FilePushOutcome& outcome,
                        UploadsHandler* uploads = nullptr);

}  // namespace I2
