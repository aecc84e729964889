// The hand-off of stored files to the local index server: each file of a
// stream directory that a pending-playback record names is checked (an
// action log must be valid) and sent to the index server of its stream's
// database once per engine type that still needs it, in log order. A
// playback request has no answer: it counts as taken once the index server
// answered the close notice of the session it went on.
//
// Threads: any; the caller holds the directory's turn (directory_turns.h),
// so hand-offs of one directory never overlap. No lock is held while a
// playback request is sent. Failures: logged with the receipt's texts; a
// file that an engine type still needs keeps its record (narrowed to those
// engine types) and ends the directory's hand-off, so that no later file
// of the directory goes first.
#pragma once

#include <string>
#include <vector>

#include "common/quit_flag_checker.h"
#include "foundation/error.h"
#include "messages/message_classes.h"

namespace I2 {

// Asks the index server of info's database to play path back, once for each
// of engineTypes (empty: engine type 1), the database name replaced by the
// alternate one when the backup set's logs go by it. A request counts once
// the server answered the close notice of the session it went on (a
// playback request has no answer of its own, and a server that went down
// may not have taken it). A failed send or close is logged and the loop
// goes on; a session that cannot be had ends it. The wait for a close's
// answer ends when quit says so (checked once a second): that engine type
// did not get the request. On return engineTypes holds the engine types
// that did not get the request.
void HandToIndexServer(Indexing::StreamInfo info, const std::string& path, int64_t fileType,
                       std::vector<int>& engineTypes,
                       const Utils::QuitFlagChecker_t& quit = Utils::QuitFlagChecker_t());

// Hands off dir's due files in log order (pending_playbacks.h): ownFile is
// the calling receipt's file (empty for none). Files whose record cannot be
// read, that are missing or that are invalid action logs are dropped. Stops
// at the first file an engine type still needs, or when quit says so
// (error 22 in both cases).
[[nodiscard]] CZuError PlayDueFiles(const std::string& dir, const std::string& ownFile,
                                    const Utils::QuitFlagChecker_t& quit);

}  // namespace I2
