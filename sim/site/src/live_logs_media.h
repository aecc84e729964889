// lm-site live-logs-media: puts transaction folders of a database's live
// logs on media. Nothing else in the system does: this is how a site gets
// the archive files that a replay or a seeding restores from.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmsite {

//   live-logs-media DIR --client C --backupset B --db D FOLDER...
// Writes the files of each named folder of the database's live logs in C's
// index cache into one new archive file (items at their place in the cache)
// and records it as holding that database's live logs, at the central
// server's time. Prints "live-logs-media <archive file id>".
CZuError PutLiveLogsOnMedia(const Words& words);

}  // namespace lmsite
