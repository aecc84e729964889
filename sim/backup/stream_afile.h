// The archive file a backup stream writes its data to: allocated at the
// media library for the job (an empty archive file, closed at once, since
// this stand-in streams no data) and announced to the index logging client
// by an archive-file information command (type 3), so that the stream
// folder lists it and the archive-index job takes the stream as the job's.
//
// Threads: any; each call opens the site store's shared connection.
#pragma once

#include <cstdint>

#include "foundation/error.h"
#include "messages/message_classes.h"

namespace simbackup {

// The archive-file name of a stream's data.
inline constexpr char kStreamAfileName[] = "StreamData";

// Allocates and closes an archive file of jobId; afileId receives its id.
CZuError AllocateStreamAfile(uint64_t jobId, uint32_t hubgroupId, uint32_t& afileId);

// The opening archive-file information command of afileId for jobId.
Indexing::IdxCommand AfileInfoCommand(uint64_t jobId, uint32_t afileId);

}  // namespace simbackup
