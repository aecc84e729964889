// Reading the stream description (Indexing::StreamInfo) from the header of
// an action log. Any thread.
#pragma once

#include <string>

#include "foundation/directory.h"
#include "foundation/error.h"

namespace Indexing {
class StreamInfo;
}

// The stream description of the log at path. Error 150 "xml parse failed,
// err %d" when its first record is not a readable header; the file
// system's error when it cannot be opened. A symbolic link is not followed.
CZuError GetStreamInfoFromLogFile(const std::string& path, Indexing::StreamInfo& out);

// Visitor for CZuDirectory::Walk whose context is an Indexing::StreamInfo:
// fills it from the first "*.al" file whose header reads and then ends the
// walk with error 1001 "Fetched streaminfo from Action log".
CZuError GetStreamInfoFromLogsWalker(const CZuDirectory::WalkEntry& entry, void* context);
