// ReadFileIntoString: an agent's metadata file into memory, in pieces of at
// most 1023 bytes each ended at its first NUL.
#include "filebackup/metadata_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/agent_metadata.h"
#include "foundation/auto_fileptr.h"
#include "foundation/crc.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"

namespace I2 {

// Checks the opened descriptor, then reads to the end in one loop that appends text to out while a
// byte count and a CRC-32 run along. The status and the checksum are handed over only on success,
// whereas an error inside the loop can leave earlier pieces in out.
CZuError ReadFileIntoString(const std::string& path, std::string& out, struct stat* read,
                            uint32_t* crc32) {
  auto_fileptr file;
  CZuError err = FXFile::txfopen(file, path, "r");
  if (err.IsError()) return err.Push(FX_HERE, "Failed to open metadata file [%s]", path.c_str());
  if (file.get() == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, 774, "Failed to open metadata file [%s]", path.c_str());
  struct stat status {};
  if (FXOs::Get().Fstat(::fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode))
    return FXErrorUtil::ErrorWin32(FX_HERE, 774, "Failed to open metadata file [%s]", path.c_str());
  if (status.st_size > kAgentMetadataMaxBytes)
    return FXErrorUtil::ErrorWin32(FX_HERE, 774, "Metadata file [%s] is larger than %lld bytes",
                                   path.c_str(), static_cast<long long>(kAgentMetadataMaxBytes));
  char buffer[1024];
  int64_t total = 0;
  CZuCRC32 crc;
  for (;;) {
    const size_t got = std::fread(buffer, 1, 1023, file.get());
    // A count of 0 means either the end or a failure, and only ferror tells them apart.
    if (got == 0 && std::ferror(file.get()) != 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read metadata file [%s]",
                                     path.c_str());
    if (got == 0) break;
    total += static_cast<int64_t>(got);
    crc.UpdateCRC32(buffer, got);
    // Tested again during the read because the file can grow after the fstat.
    if (total > kAgentMetadataMaxBytes)
      return FXErrorUtil::ErrorWin32(FX_HERE, 774, "Metadata file [%s] is larger than %lld bytes",
                                     path.c_str(), static_cast<long long>(kAgentMetadataMaxBytes));
    // Reading 1023 bytes leaves buffer[1023] free for this NUL. The append stops at the first NUL:
    // a piece of "ab", NUL, "cd" adds 2 characters, while the count and the checksum take in all 5
    // bytes.
    buffer[got] = '\0';
    out.append(buffer);
  }
  // Looks at the text and not at the byte count, so a file holding nothing but NULs counts as
  // empty when out was empty before the call.
  if (out.empty())
    return FXErrorUtil::ErrorWin32(FX_HERE, 774, "Empty metadata file [%s]", path.c_str());
  if (read != nullptr) *read = status;
  if (crc32 != nullptr) *crc32 = crc.GetCRC32();
  return CZuError::Success();
}

}  // namespace I2
