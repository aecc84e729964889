// TarOverTls: the shipping benchmark's baseline. A folder is archived by
// `tar`, sent by `openssl s_client` to `openssl s_server` over TLS 1.3 with
// a pre-shared key and the sessions' cipher suite, and unpacked from the
// server's output by this process, every file written under a temporary
// name, flushed and renamed into place as a received file is.
// Sides: the sender is the TLS client and the receiver the TLS server.
// The key is a throwaway made for the run (it is on the tools' command
// lines, so it is never the site key).
// Threads: one call at a time; it blocks until the copy is done.
#pragma once

#include <cstdint>
#include <string>

namespace benchshipping {

// Copies base/folder into into/folder. Returns the number of regular files
// unpacked, or -1 with why set.
int64_t TarOverTls(const std::string& base, const std::string& folder, const std::string& into,
                   const std::string& logFile, std::string& why);

}  // namespace benchshipping
