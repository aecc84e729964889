// ReadFileIntoString: reads an agent's ".xml" metadata file into out (which
// is appended to, not cleared). Only a regular file is read, opened without
// following a link and without blocking on a FIFO, and only up to
// kAgentMetadataMaxBytes (common/agent_metadata.h); each piece of at most
// 1023 bytes is appended up to its first NUL. Error 774 for an empty, too
// large or non-regular file; an open error annotated "Failed to open
// metadata file [%s]"; a failed read is an error (its errno). When status is given it receives the fstat of the
// descriptor read (the identity of the very file read), and crc32 the
// CRC-32 of every byte read. Any thread; no state.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace I2 {

CZuError ReadFileIntoString(const std::string& path, std::string& out,
                            struct stat* status = nullptr, uint32_t* crc32 = nullptr);

}  // namespace I2
