// What every collection does with its archive at the end: the response that
// announces it and the file transfer on the requester's session. The
// transfer record's text fields hold 1023 bytes: a longer name or
// destination is refused before any work (error 22), never cut.
// Any thread; the session is the caller's.
#pragma once

#include <string>

#include "foundation/error.h"

class CTxNetwork;
class WQMessageBase;

namespace I2::fetch {

// Limit of a response send, in seconds of clock time.
inline constexpr int kReplySecs = 120;
// Limit of each step of an archive transfer (nothing moving for that long).
inline constexpr int kTransferStepSecs = 1800;

// Error 22 "<what> [...] is longer than 1023 bytes" when text does not fit.
[[nodiscard]] CZuError CheckRecordText(const char* what, const std::string& text);
// Sends message on session; a send that timed out is an error too.
[[nodiscard]] CZuError SendResponse(CTxNetwork* session, WQMessageBase* message);
// Transfers directory/name into destination at the requester.
[[nodiscard]] CZuError SendArchive(CTxNetwork* session, const std::string& directory,
                                   const std::string& name, const std::string& destination);

}  // namespace I2::fetch
